// Replays corpus files through one of the fuzz targets (no fuzzing):
//   fuzz_corpus Name corpus...
// Each corpus argument is a folder (every file in it, in name order) or a single file. The target
// and the path of each input go to stderr before it runs, so that a crash or a sanitizer report
// names the input it came from.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzTargets.h"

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

static const SFuzzTarget* FindTarget(const char* name)
{
    for (size_t i = 0; i < g_FuzzTargetCount; ++i)
        if (std::strcmp(g_FuzzTargets[i].pszName, name) == 0)
            return &g_FuzzTargets[i];
    return nullptr;
}

int main(int argc, char** argv)
{
    const SFuzzTarget* target = argc > 1 ? FindTarget(argv[1]) : nullptr;
    if (!target)
    {
        if (argc > 1)
            std::fprintf(stderr, "No fuzz target named '%s'\n", argv[1]);
        std::fprintf(stderr, "usage: %s Name corpus...\nThe targets:\n", argv[0]);
        for (size_t i = 0; i < g_FuzzTargetCount; ++i)
            std::fprintf(stderr, "  %s\n", g_FuzzTargets[i].pszName);
        return 2;
    }
    if (target->pInitialize)
        target->pInitialize(&argc, &argv);
    std::vector<std::string> files;
    for (int i = 2; i < argc; ++i)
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
        std::fprintf(stderr, "Replaying %s through %s (%zu bytes)\n", path.c_str(), target->pszName, data.size());
        // A buffer of exactly the input's size, as libFuzzer gives, so that reading past the
        // end is caught.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[data.size() + (data.empty() ? 1 : 0)]);
        std::copy(data.begin(), data.end(), exact.get());
        target->pTestOneInput(exact.get(), data.size());
        ++runs;
    }
    std::printf("Replayed %d corpus inputs through %s\n", runs, target->pszName);
    return runs > 0 ? 0 : 1;
}
