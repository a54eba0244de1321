/*
 * Builds an argv whose pointers stay good only while m_args is left unchanged.
 */
#include "platform/program_entry.h"

void CProgramEntry::KeepArguments(int argc, char** argv)
{
    if (m_args.empty()) {
        for (int i = 0; i < argc; ++i)
            m_args.emplace_back(argv[i]);
    }
    for (std::string& s : m_args)
        m_argv.push_back(s.data());
    m_argv.push_back(nullptr);
}
