#pragma once

// Test helpers for the file code: a scratch folder made for one test and removed with
// everything in it, and a text logger that records what it is given.

#include "Runtime/LoggerInterfaces.h"

#include <ftw.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace filetest
{
    inline std::wstring Widen(const std::string& text)
    {
        return std::wstring(text.begin(), text.end()); // ASCII test paths only
    }

    class CScratchFolder
    {
    public:
        CScratchFolder()
        {
            char pattern[] = "/tmp/vuz_files_XXXXXX";
            if (mkdtemp(pattern) != nullptr)
                m_sPath = pattern;
        }

        ~CScratchFolder()
        {
            if (!m_sPath.empty())
                nftw(m_sPath.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        }

        bool IsValid() const { return !m_sPath.empty(); }
        const std::string& Path() const { return m_sPath; }
        std::string Path(const std::string& name) const { return m_sPath + "/" + name; }
        std::wstring WPath() const { return Widen(m_sPath); }
        std::wstring WPath(const std::string& name) const { return Widen(Path(name)); }

        bool WriteFile(const std::string& name, const std::string& bytes) const
        {
            FILE* file = fopen(Path(name).c_str(), "wb");
            if (file == nullptr)
                return false;
            bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
            return fclose(file) == 0 && ok;
        }

        std::string ReadFile(const std::string& name) const
        {
            std::string bytes;
            FILE* file = fopen(Path(name).c_str(), "rb");
            if (file == nullptr)
                return bytes;
            char buffer[4096];
            size_t count;
            while ((count = fread(buffer, 1, sizeof(buffer), file)) > 0)
                bytes.append(buffer, count);
            fclose(file);
            return bytes;
        }

        bool MakeFolder(const std::string& name) const { return mkdir(Path(name).c_str(), 0777) == 0; }

    private:
        static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
        {
            remove(path);
            return 0;
        }

        std::string m_sPath;
    };

    struct SLogRecord
    {
        IBaseLogger::Severity m_eSeverity;
        std::string m_sText;
    };

    class CRecordingTextLogger : public ITextLogger
    {
    public:
        explicit CRecordingTextLogger(IBaseLogger::Severity lowest = IBaseLogger::SEV_UNDEFINED)
            : m_eLowest(lowest)
        {
        }

        int AddRef() override { return 1; }
        int Release() override { return 1; }
        Severity GetLowestLoggerServerity() override { return m_eLowest; }
        void LogMessage(Severity severity, const char* text) override
        {
            m_vRecords.push_back({severity, text != nullptr ? text : ""});
        }
        void LogMessageF(Severity severity, const char* format, ...) override
        {
            va_list arguments;
            va_start(arguments, format);
            LogMessageV(severity, format, arguments);
            va_end(arguments);
        }
        void LogMessageV(Severity severity, const char* format, va_list arguments) override
        {
            char text[1024];
            vsnprintf(text, sizeof(text), format, arguments);
            LogMessage(severity, text);
        }

        std::vector<SLogRecord> m_vRecords;

    private:
        Severity m_eLowest;
    };

    // Installs a recording logger as the process text logger for one scope.
    class CLoggerScope
    {
    public:
        explicit CLoggerScope(IBaseLogger::Severity lowest = IBaseLogger::SEV_UNDEFINED)
            : m_logger(lowest), m_pPrevious(g_ptlTextLogger)
        {
            g_ptlTextLogger = &m_logger;
        }
        ~CLoggerScope() { g_ptlTextLogger = m_pPrevious; }

        const std::vector<SLogRecord>& Records() const { return m_logger.m_vRecords; }

    private:
        CRecordingTextLogger m_logger;
        ITextLogger* m_pPrevious;
    };
}
