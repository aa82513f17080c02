#pragma once

// zlib streams made and read by Python's zlib module, so that a test checks the server's
// compression against an implementation of its own choosing.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport
{

// The standard output of python3 running the script with the bytes as its standard input;
// an empty text when it could not run or failed.
inline std::string RunPythonOver(const std::string& script, const std::string& input)
{
    char name[] = "/tmp/vuz_python_in_XXXXXX";
    int file = mkstemp(name);
    if (file < 0)
        return std::string();
    bool written = write(file, input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(file);
    std::string output;
    if (written)
    {
        std::string command = "python3 -c '" + script + "' < " + name;
        if (FILE* pipe = popen(command.c_str(), "r"))
        {
            char buffer[4096];
            size_t count;
            while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
                output.append(buffer, count);
            if (pclose(pipe) != 0)
                output.clear();
        }
    }
    unlink(name);
    return output;
}

inline std::string PythonDeflate(const std::string& bytes)
{
    return RunPythonOver("import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))", bytes);
}

// The inflated bytes, or an empty text when the input is no complete zlib stream.
inline std::string PythonInflate(const std::string& bytes)
{
    return RunPythonOver("import sys,zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))", bytes);
}

// Each stream inflated, in one run of Python; an empty text for a stream that does not
// inflate.
inline std::vector<std::string> PythonInflateEach(const std::vector<std::string>& streams)
{
    std::string input;
    for (const std::string& stream : streams)
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            input += static_cast<char>((stream.size() >> shift) & 0xFF);
        input += stream;
    }
    const char* script = "import sys,zlib,struct\n"
                         "d=sys.stdin.buffer.read();i=0\n"
                         "while i<len(d):\n"
                         " n=struct.unpack(\">I\",d[i:i+4])[0];s=d[i+4:i+4+n];i+=4+n\n"
                         " try: t=zlib.decompress(s)\n"
                         " except zlib.error: t=b\"\"\n"
                         " sys.stdout.buffer.write(struct.pack(\">I\",len(t))+t)\n";
    std::string output = RunPythonOver(script, input);
    std::vector<std::string> texts;
    size_t at = 0;
    while (at + 4 <= output.size())
    {
        size_t length = 0;
        for (int i = 0; i < 4; ++i)
            length = (length << 8) | static_cast<unsigned char>(output[at + i]);
        texts.push_back(output.substr(at + 4, length));
        at += 4 + length;
    }
    return texts;
}

} // namespace testsupport
