// Replays every file of a corpus folder through a fuzz target (no fuzzing).
#include <dirent.h>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0)
        out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return true;
}

int main(int argc, char** argv)
{
    int runs = 0;
    for (int i = 1; i < argc; ++i)
    {
        DIR* dir = opendir(argv[i]);
        if (!dir)
        {
            std::fprintf(stderr, "Cannot open corpus folder %s\n", argv[i]);
            return 1;
        }
        while (dirent* e = readdir(dir))
        {
            if (e->d_name[0] == '.')
                continue;
            std::vector<uint8_t> data;
            std::string path = std::string(argv[i]) + "/" + e->d_name;
            if (!ReadWholeFile(path, data))
                continue;
            LLVMFuzzerTestOneInput(data.data(), data.size());
            ++runs;
        }
        closedir(dir);
    }
    std::printf("Replayed %d corpus inputs\n", runs);
    return runs > 0 ? 0 : 1;
}
