// Replays corpus files through a fuzz target (no fuzzing). Each argument is a corpus folder
// (every file in it, in name order) or a single file. The path of each input goes to stderr
// before it runs, so that a crash or a sanitizer report names the input it came from.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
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
    bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

static bool IsFolder(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

static bool ListFolder(const std::string& folder, std::vector<std::string>& files)
{
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return false;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir))
    {
        if (e->d_name[0] == '.')
            continue;
        std::string path = folder + "/" + e->d_name;
        if (!IsFolder(path))
            names.push_back(path);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    files.insert(files.end(), names.begin(), names.end());
    return true;
}

int main(int argc, char** argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        if (!IsFolder(arg))
            files.push_back(arg);
        else if (!ListFolder(arg, files))
        {
            std::fprintf(stderr, "Cannot open corpus folder %s\n", arg.c_str());
            return 1;
        }
    }
    int runs = 0;
    for (const std::string& path : files)
    {
        std::vector<uint8_t> data;
        if (!ReadWholeFile(path, data))
        {
            std::fprintf(stderr, "Cannot read corpus file %s\n", path.c_str());
            return 1;
        }
        std::fprintf(stderr, "Replaying %s (%zu bytes)\n", path.c_str(), data.size());
        // A buffer of exactly the input's size, as libFuzzer gives, so that reading past the
        // end is caught.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[data.size() + (data.empty() ? 1 : 0)]);
        std::copy(data.begin(), data.end(), exact.get());
        LLVMFuzzerTestOneInput(exact.get(), data.size());
        ++runs;
    }
    std::printf("Replayed %d corpus inputs\n", runs);
    return runs > 0 ? 0 : 1;
}
