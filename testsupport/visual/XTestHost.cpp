/*
 * Runs a private Xvfb server as a child process and opens one window on it, so that window tests
 * need no desktop. The constructor looks for a free display number, forks the server, polls until
 * a connection succeeds and then creates the window. readWindow reads the pixels back over that
 * connection, and the destructor takes everything down in reverse order. Built without X11, the
 * same class has no window and only reports why.
 */
#include "XTestHost.h"

#if defined(KLY_TEST_HAS_X11)

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zorvtest {

namespace {

// A lock file left by a server that was killed: its process is gone, and
// the server started on that number replaces it.
bool staleLock(std::string const& path)
{
    // A lock that cannot be opened or parsed is not called stale, so the constructor moves on to
    // another number.
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    long pid = 0;
    bool read = fscanf(f, "%ld", &pid) == 1;
    fclose(f);
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH means it is gone,
    // while EPERM would mean that it runs under another user.
    return read && pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

} // namespace

// Does not throw on a failed start: m_window stays 0, which makes ready() false. The destructor
// copes with each of these partial states.
XTestHost::XTestHost(uint32_t width, uint32_t height)
    : m_server(-1), m_number(0), m_display(nullptr), m_window(0), m_width(width), m_height(height)
{
    // A display number of its own: numbers whose lock file names a running
    // server, or whose server ends at once (taken meanwhile), are skipped.
    Display* d = nullptr;
    for (int attempt = 0; attempt < 20 && d == nullptr; ++attempt)
    {
        // Numbers lie between 200 and 899 and depend on the process id, so tests running in
        // parallel tend to start apart. Process 1000 tries 500 first, then 537.
        m_number = 200 + static_cast<int>((getpid() + attempt * 37) % 700);
        std::string lock = "/tmp/.X" + std::to_string(m_number) + "-lock";
        if (access(lock.c_str(), F_OK) == 0 && !staleLock(lock))
            continue;
        std::string name = displayName();
        m_server = static_cast<long>(fork());
        if (m_server == 0)
        {
            execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset",
                   static_cast<char*>(nullptr));
            // Reached only if execlp failed. _exit skips the exit handlers and stdio buffers
            // copied from the parent, and 127 tells the parent that the program could not be
            // started.
            _exit(127);
        }
        if (m_server < 0)
        {
            m_error = "fork failed";
            return;
        }
        bool ended = false;
        // Waits up to 200 times 50 ms, about 10 s, plus the time the connection attempts take.
        for (int i = 0; i < 200 && d == nullptr && !ended; ++i)
        {
            int status = 0;
            // This call also reaps the child, after which its id may be reused. m_server is
            // therefore reset, so that the destructor does not signal an unrelated process.
            if (waitpid(static_cast<pid_t>(m_server), &status, WNOHANG) == static_cast<pid_t>(m_server))
            {
                ended = true;
                m_server = -1;
                m_error = WIFEXITED(status) && WEXITSTATUS(status) == 127
                              ? "Xvfb could not be started (is the xvfb package installed?)"
                              : "Xvfb ended at once on " + name;
                // Another display number would not help if the program cannot be executed, so the
                // search ends here.
                if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
                    return;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            d = XOpenDisplay(name.c_str());
        }
        if (d == nullptr && !ended)
        {
            kill(static_cast<pid_t>(m_server), SIGTERM);
            int status = 0;
            waitpid(static_cast<pid_t>(m_server), &status, 0);
            m_server = -1;
            m_error = "Xvfb did not accept connections on " + name;
        }
    }
    if (d == nullptr)
        return;
    // Drops messages left by earlier attempts that failed.
    m_error.clear();
    m_display = d;
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, width, height, 0, 0, 0);
    XMapWindow(d, w);
    // Waits until the server has handled the creation and mapping, so the window exists before its
    // id is published.
    XSync(d, False);
    m_window = static_cast<uintptr_t>(w);
}

XTestHost::~XTestHost()
{
    Display* d = static_cast<Display*>(m_display);
    if (d != nullptr)
    {
        // The connection is closed before the server stops, because Xlib ends the whole process
        // when it uses a lost connection.
        if (m_window != 0)
            XDestroyWindow(d, static_cast<Window>(m_window));
        XCloseDisplay(d);
    }
    if (m_server > 0)
    {
        kill(static_cast<pid_t>(m_server), SIGTERM);
        int status = 0;
        waitpid(static_cast<pid_t>(m_server), &status, 0);
    }
}

bool XTestHost::readWindow(std::string& rgba)
{
    Display* d = static_cast<Display*>(m_display);
    if (d == nullptr || m_window == 0)
        return false;
    XSync(d, False);
    XImage* image = XGetImage(d, static_cast<Window>(m_window), 0, 0, m_width, m_height, AllPlanes, ZPixmap);
    if (image == nullptr)
        return false;
    rgba.resize(static_cast<size_t>(m_width) * m_height * 4);
    for (uint32_t y = 0; y < m_height; ++y)
        for (uint32_t x = 0; x < m_width; ++x)
        {
            // The server was started with a 24-bit screen, and red is read from bits 16 to 23:
            // 0xFF8040 becomes 255, 128, 64. X supplies no alpha here, hence the constant 255.
            unsigned long p = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
            size_t i = (static_cast<size_t>(y) * m_width + x) * 4;
            rgba[i] = static_cast<char>((p >> 16) & 0xFF);
            rgba[i + 1] = static_cast<char>((p >> 8) & 0xFF);
            rgba[i + 2] = static_cast<char>(p & 0xFF);
            rgba[i + 3] = static_cast<char>(0xFF);
        }
    XDestroyImage(image);
    return true;
}

} // namespace zorvtest

#else

namespace zorvtest {

// m_window is 0, so ready() is false and a test can skip or fail with the text from error().
XTestHost::XTestHost(uint32_t width, uint32_t height)
    : m_server(-1), m_number(0), m_display(nullptr), m_window(0), m_width(width), m_height(height),
      m_error("built without X11")
{
}

XTestHost::~XTestHost() {}

bool XTestHost::readWindow(std::string&)
{
    return false;
}

} // namespace zorvtest

#endif
