#pragma once
// A program started by a test through the shell (its command line as a test
// writes it), whose process the test can signal: the shell execs the command,
// so the process id is the program's. Standard error always comes back on a
// pipe, so that the test can wait for a line the program prints; standard input
// and output are set as the case needs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

extern char** environ;

enum CHILD_STDIN : int {
    CHILD_STDIN_NULL = 0,      // /dev/null
    CHILD_STDIN_HELD,          // a pipe the test holds open without writing: a question waits
    CHILD_STDIN_CLOSED,        // descriptor 0 closed
};

enum CHILD_STDOUT : int {
    CHILD_STDOUT_PIPE = 0,     // read by the test
    CHILD_STDOUT_NO_READER,    // a pipe whose reading end is closed before the start
    CHILD_STDOUT_CLOSED,       // descriptor 1 closed
};

class CChildProcess {
public:
    CChildProcess(const std::string& command, CHILD_STDIN eStdin = CHILD_STDIN_NULL,
                  CHILD_STDOUT eStdout = CHILD_STDOUT_PIPE)
    {
        int afdErr[2] = {-1, -1};
        int afdOut[2] = {-1, -1};
        int afdIn[2] = {-1, -1};
        if (pipe2(afdErr, O_CLOEXEC) != 0 || (eStdout != CHILD_STDOUT_CLOSED && pipe2(afdOut, O_CLOEXEC) != 0) ||
            (eStdin == CHILD_STDIN_HELD && pipe2(afdIn, O_CLOEXEC) != 0))
            return;
        if (eStdout == CHILD_STDOUT_NO_READER) {
            close(afdOut[0]);
            afdOut[0] = -1;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (eStdin == CHILD_STDIN_NULL)
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        else if (eStdin == CHILD_STDIN_HELD)
            posix_spawn_file_actions_adddup2(&actions, afdIn[0], STDIN_FILENO);
        else
            posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
        if (eStdout == CHILD_STDOUT_CLOSED)
            posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
        else
            posix_spawn_file_actions_adddup2(&actions, afdOut[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, afdErr[1], STDERR_FILENO);
        // The test's own signal mask and dispositions are no part of the case.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int nSignal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
            sigaddset(&defaults, nSignal);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::string shell = "/bin/sh";
        std::string dashC = "-c";
        std::string line = "exec " + command;
        char* argv[] = {shell.data(), dashC.data(), line.data(), nullptr};
        if (posix_spawn(&m_pid, shell.c_str(), &actions, &attr, argv, environ) != 0)
            m_pid = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        for (int fd : {afdErr[1], afdOut[1], afdIn[0]}) {
            if (fd >= 0)
                close(fd);
        }
        m_fdErr = afdErr[0];
        m_fdOut = afdOut[0];
        m_fdIn = afdIn[1];
    }
    ~CChildProcess()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        for (int fd : {m_fdErr, m_fdOut, m_fdIn}) {
            if (fd >= 0)
                close(fd);
        }
    }
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    void Signal(int nSignal) const { kill(m_pid, nSignal); }

    // Reads the outputs until standard error holds text or nMs pass. True when it does.
    bool WaitForErr(const std::string& text, int nMs)
    {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
        while (m_err.find(text) == std::string::npos) {
            if (!ReadSome(tEnd))
                return m_err.find(text) != std::string::npos;
        }
        return true;
    }

    // Reads both outputs to their end and reaps the program: its exit status as
    // a shell shows it (128 + the signal for one a signal ended), or -1 when it
    // did not end within nMs (it is killed then).
    int Wait(int nMs)
    {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
        while (m_fdErr >= 0 || m_fdOut >= 0) {
            if (!ReadSome(tEnd))
                break;
        }
        if (m_fdErr >= 0 || m_fdOut >= 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
            return -1;
        }
        int st = 0;
        waitpid(m_pid, &st, 0);
        m_pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    }

    const std::string& Out() const { return m_out; }
    const std::string& Err() const { return m_err; }

private:
    // One wait on the open outputs; false at the deadline or when none is open.
    bool ReadSome(std::chrono::steady_clock::time_point tEnd)
    {
        const auto nLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count();
        if (nLeft <= 0 || (m_fdErr < 0 && m_fdOut < 0))
            return false;
        pollfd items[2] = {{m_fdErr, POLLIN, 0}, {m_fdOut, POLLIN, 0}};
        if (poll(items, 2, static_cast<int>(nLeft)) <= 0)
            return false;
        Take(items[0], &m_fdErr, &m_err);
        Take(items[1], &m_fdOut, &m_out);
        return true;
    }
    static void Take(const pollfd& item, int* pFd, std::string* pText)
    {
        if (*pFd < 0 || item.revents == 0)
            return;
        char buf[4096];
        const ssize_t n = read(*pFd, buf, sizeof(buf));
        if (n > 0) {
            pText->append(buf, static_cast<size_t>(n));
            return;
        }
        close(*pFd);
        *pFd = -1;
    }

    pid_t m_pid = -1;
    int m_fdErr = -1;
    int m_fdOut = -1;
    int m_fdIn = -1;
    std::string m_out;
    std::string m_err;
};
