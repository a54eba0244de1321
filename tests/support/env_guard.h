#pragma once
// Sets an environment variable (nullptr: removes it) for one test and puts the
// old value back afterwards. POSIX only: Windows tests set their own variables.
#include <cstdlib>
#include <optional>
#include <string>

class CEnvGuard {
public:
    CEnvGuard(const char* pszName, const char* pszValue) : m_name(pszName)
    {
        if (const char* p = std::getenv(pszName))
            m_previous = p;
        if (pszValue != nullptr)
            setenv(pszName, pszValue, 1);
        else
            unsetenv(pszName);
    }
    ~CEnvGuard()
    {
        if (m_previous)
            setenv(m_name.c_str(), m_previous->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }
    CEnvGuard(const CEnvGuard&) = delete;
    CEnvGuard& operator=(const CEnvGuard&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_previous;
};
