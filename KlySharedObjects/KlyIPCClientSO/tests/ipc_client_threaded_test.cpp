// The IPC client library (through its exported entry points and KlyIPCSdk
// only) against a python fake service port written from the protocol: the
// version check, time-outs, service updates and what the library refuses.
#if defined(_WIN32)
#include <direct.h>
#include <process.h>
#include <winsock2.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KlyDatapoolAccess.h"
#include "KlyDatapoolFileWriter.h"
#include "KlyIPCSdk.h"
#include "events/KlyExternalEventSystem.h"
#include "types/KlyTypeIds.h"
#include "loader/KlyPluginLoader.h"
#include "workloop/KlyWorkLoop.h"
#include "workloop/tests/KlyLoopTestSupport.h"
#include "system/KlyVersion.h"

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The fake server process: its stdout lines, its lifetime bound to its stdin.
class FakeServer
{
public:
    explicit FakeServer(std::string const& scenario)
    {
        if (!start(scenario))
            return;
        std::string first;
        if (waitFor("port ", 10000, &first))
            m_port = static_cast<uint16_t>(std::stoi(first.substr(5)));
    }
    ~FakeServer()
    {
        stop();
        if (m_reader.joinable())
            m_reader.join();
    }
    uint16_t port() const { return m_port; }
    // Waits for a line that starts with prefix.
    bool waitFor(std::string const& prefix, int ms, std::string* found = nullptr)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (std::string const& l : m_lines)
                if (l.compare(0, prefix.size(), prefix) == 0)
                {
                    if (found != nullptr)
                        *found = l;
                    return true;
                }
            return false;
        });
    }
    int count(std::string const& line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (std::string const& l : m_lines)
            n += l == line ? 1 : 0;
        return n;
    }

private:
    // Collects the server's stdout lines until it closes.
    void addChar(std::string& line, char c)
    {
        if (c != '\n')
        {
            line += c;
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
        line.clear();
        m_changed.notify_all();
    }

#if defined(_WIN32)
    // The build machine's python3 (wine starts a Unix program directly).
    // Wine does not hand pipes to a Unix program as its standard streams,
    // so the server's lines come over a loopback connection it makes to
    // this test, and closing that connection ends it.
    bool start(std::string const& scenario)
    {
        WSADATA wsa;
        if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
            return false;
        SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof(address);
        if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        {
            closesocket(listener);
            return false;
        }
        std::string quoted;
        for (char c : scenario)
        {
            if (c == '"')
                quoted += '\\';
            quoted += c;
        }
        std::string line = "Z:\\usr\\bin\\python3 \"" + std::string(KLY_CLIENT_TEST_DIR) + "/fake_server.py\" \"" +
                           quoted + "\" " + std::to_string(ntohs(address.sin_port));
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        {
            closesocket(listener);
            return false;
        }
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(listener, &ready);
        timeval wait = {10, 0};
        if (select(0, &ready, nullptr, nullptr, &wait) == 1)
            m_report = accept(listener, nullptr, nullptr);
        closesocket(listener);
        if (m_report == INVALID_SOCKET)
            return false;
        m_reader = std::thread([this] {
            std::string text;
            char buffer[256];
            int got;
            while ((got = recv(m_report, buffer, sizeof(buffer), 0)) > 0)
                for (int i = 0; i < got; ++i)
                    addChar(text, buffer[i]);
        });
        return true;
    }
    void stop()
    {
        if (m_report != INVALID_SOCKET)
        {
            shutdown(m_report, SD_BOTH);
            if (m_reader.joinable())
                m_reader.join();
            closesocket(m_report);
        }
        WSACleanup();
    }
    SOCKET m_report = INVALID_SOCKET;
#else
    bool start(std::string const& scenario)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return false;
        m_pid = fork();
        if (m_pid == 0)
        {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::string script = std::string(KLY_CLIENT_TEST_DIR) + "/fake_server.py";
            execl("/usr/bin/python3", "python3", script.c_str(), scenario.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        m_reader = std::thread([this, fd = out[0]] {
            std::string text;
            char c;
            while (read(fd, &c, 1) == 1)
                addChar(text, c);
            close(fd);
        });
        return true;
    }
    void stop()
    {
        if (m_stdin >= 0)
            close(m_stdin);
        if (m_pid > 0)
        {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t m_pid = -1;
    int m_stdin = -1;
#endif
    uint16_t m_port = 0;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// A folder of the test's own (the permissions matter on POSIX only).
void makeFolder(std::string const& folder)
{
#if defined(_WIN32)
    _mkdir(folder.c_str());
#else
    mkdir(folder.c_str(), 0700);
#endif
}

// The model files a client connects its datapool with, in the folder: the
// declaration and an empty resource configuration.
void writeModel(std::string const& folder, klytest::DatapoolDeclarationWriter const& declaration)
{
    std::vector<uint8_t> bytes = declaration.bytes();
    std::ofstream(folder + "/model.bdf", std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()),
                                                                   static_cast<std::streamsize>(bytes.size()));
    std::ofstream(folder + "/model.klyr", std::ios::binary) << "";
}

void removeModel(std::string const& folder)
{
    unlink((folder + "/model.bdf").c_str());
    unlink((folder + "/model.klyr").c_str());
    rmdir(folder.c_str());
}

std::string version()
{
    return kly_get_version_string();
}

std::string withStartup(std::string const& text, std::string const& rest = "")
{
    return "{\"startup\": \"" + text + "\"" + rest + "}";
}

struct Client
{
    KlyIPCSdk* sdk = kly_createIPC();
    ~Client() { kly_destroyIPC(sdk); }
};

// Ends the process when a call that has no time-out of its own never
// returns, so the test fails instead of hanging.
class Watchdog
{
public:
    explicit Watchdog(int seconds)
    {
        m_thread = std::thread([this, seconds] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_changed.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_done; }))
            {
                fprintf(stderr, "watchdog: a call did not return within %d s\n", seconds);
                abort();
            }
        });
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    std::thread m_thread;
};

TEST(IPCClientConnect, TheServerVersionMustMatchExactly)
{
    struct Case
    {
        std::string text;
        bool connects;
    } const cases[] = {
        {version(), true},
        {version() + "0", false},                        // one character more
        {version().substr(0, version().size() - 1), false},  // a prefix
        {"", false},
    };
    Watchdog watchdog(60);
    for (Case const& c : cases)
    {
        FakeServer server(withStartup(c.text));
        ASSERT_NE(0, server.port());
        Client client;
        // Without a time-out only the report of the comparison can end the
        // call: a mismatch is reported, not waited out.
        EXPECT_EQ(c.connects, client.sdk->connectLocal(server.port(), 0)) << c.text;
        EXPECT_EQ(c.connects, client.sdk->isConnected()) << c.text;
    }
}

TEST(IPCClientConnect, NoStartupEndsByTheTimeoutAndAClosedPortAtOnce)
{
    FakeServer silent("{}");
    Client client;
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(client.sdk->connectLocal(silent.port(), 300));
    long waited = msSince(start);
    EXPECT_GE(waited, 290);
    EXPECT_LT(waited, 3000);

    // A port nobody listens on (the silent server's is taken, so use one
    // that was just released).
    uint16_t closedPort = 0;
    {
        FakeServer gone("{}");
        closedPort = gone.port();
    }
    {
        // Refused at once: without a time-out only that report ends it.
        Watchdog watchdog(60);
        EXPECT_FALSE(client.sdk->connectLocal(closedPort, 0));
    }
    // The same object connects afterwards: nothing of the failed calls is
    // left armed to abort it.
    FakeServer good(withStartup(version()));
    EXPECT_TRUE(client.sdk->connect("127.0.0.1", good.port(), 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(client.sdk->isConnected());
}

TEST(IPCClientConnect, AnEmptyFrameIsSkippedAndAClosedServerLeavesTheFlag)
{
    FakeServer server(withStartup(version(), ", \"empty_first\": true, \"close_after_startup\": true"));
    Client client;
    EXPECT_TRUE(client.sdk->connectLocal(server.port(), 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The server closed the admin connection: still connected until
    // disconnect.
    EXPECT_TRUE(client.sdk->isConnected());
    client.sdk->disconnect();
    EXPECT_FALSE(client.sdk->isConnected());
}

TEST(IPCClientEvents, UpdatesOpenOneChannelOnTheAdminHostOnly)
{
    struct Case
    {
        char const* updates;
        bool attached;
        int channels;
    } const cases[] = {
        // No host and port: the admin host and port, service id first.
        {"[{\"service_id\": 255}]", true, 1},
        // Two updates for one request: one channel.
        {"[{\"service_id\": 255}, {\"service_id\": 255}]", true, 1},
        // A foreign host is ignored.
        {"[{\"host\": \"10.9.8.7\", \"port\": 1, \"service_id\": 255}]", false, 0},
    };
    for (Case const& c : cases)
    {
        FakeServer server(withStartup(version(), std::string(", \"updates\": {\"ExternalEventSystem\": ") +
                                                     c.updates + "}"));
        Client client;
        ASSERT_TRUE(client.sdk->connectLocal(server.port(), 2000));
        client.sdk->connectEventService(c.attached ? 3000 : 400);
        EXPECT_TRUE(server.waitFor("track ExternalEventSystem", 2000)) << c.updates;
        EXPECT_EQ(c.attached, client.sdk->isEventServiceConnected()) << c.updates;
        if (c.attached)
        {
            EXPECT_TRUE(server.waitFor("subscribe 255 0 0 0", 2000)) << c.updates;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(c.channels, server.count("service 255")) << c.updates;
    }
}

// The server answers every request late. A call is made again right after
// the first timed out, as the first request's update lands: before or after
// the second call stored its completion, or with the service attached in
// time by the first. Each second call is answered, attached.
TEST(IPCClientEvents, ACallAgainAfterATimeOutEndsAttached)
{
    int const delayMs = 60;
    Watchdog watchdog(120);
    FakeServer server(withStartup(version(), ", \"update_delay_ms\": " + std::to_string(delayMs) +
                                                 ", \"updates\": {\"ExternalEventSystem\": [{\"service_id\": 255}]}"));
    ASSERT_NE(0, server.port());
    // The first call's time-out, from well before the update to after it.
    int const firstTimeouts[] = {delayMs / 2, delayMs - 4, delayMs - 3, delayMs - 2, delayMs - 1,
                                 delayMs, delayMs + 1, delayMs * 3};
    for (int round = 0; round < 4; ++round)
    {
        for (int first : firstTimeouts)
        {
            Client client;
            ASSERT_TRUE(client.sdk->connectLocal(server.port(), 2000));
            client.sdk->connectEventService(static_cast<uint32_t>(first));
            // A time-out past the watchdog's: a call left unanswered ends
            // the test there instead of returning at its time-out.
            client.sdk->connectEventService(10u * 60u * 1000u);
            EXPECT_TRUE(client.sdk->isEventServiceConnected()) << first;
        }
    }
    EXPECT_TRUE(server.waitFor("subscribe 255 0 0 0", 2000));
}

TEST(IPCClientEvents, PublishedEventsGoOutAndDisconnectKeepsTheService)
{
    FakeServer server(withStartup(version(), ", \"updates\": {\"ExternalEventSystem\": [{\"service_id\": 255}]}"));
    Client client;
    ASSERT_TRUE(client.sdk->connectLocal(server.port(), 2000));
    client.sdk->connectEventService(3000);
    ASSERT_TRUE(client.sdk->isEventServiceConnected());
    client.sdk->disconnect();
    EXPECT_TRUE(client.sdk->isEventServiceConnected());
    KlyExternalEventSystemImpl& events = *client.sdk->getExternalEventSystem();
    KlyEventTractor* t = events.Create(events, 2, 100, 100);
    ASSERT_NE(nullptr, t);
    KlyEventHandle owned = KlyEventHandle::adopt(t);
    KlyEvent e(t);
    int32_t five = 5;
    ASSERT_TRUE(events.AppendValue(e, 7, &five, 4));
    ASSERT_TRUE(events.Publish(e, nullptr));
    EXPECT_TRUE(server.waitFor("event 2 100", 3000));
}

TEST(IPCClientDatapool, RefusedLoadsTrackNothing)
{
    std::string folder = ::testing::TempDir() + "kly-ipc-client-dp-" + std::to_string(getpid());
    makeFolder(folder);
    klytest::DatapoolDeclarationWriter declaration;
    declaration.addContext(1);
    declaration.addItem(declaration.addClass(7, 1, 0, 0));
    writeModel(folder, declaration);

    FakeServer server(withStartup(version(), ", \"updates\": {\"Datapool\": [{\"service_id\": 256}]}"));
    {
        // Before loadResourceConfiguration: refused without a word to the
        // server.
        Client client;
        ASSERT_TRUE(client.sdk->connectLocal(server.port(), 2000));
        client.sdk->connectDatapool((folder + "/model.bdf").c_str(), folder.c_str(), "*.bvf", 1000);
        EXPECT_FALSE(client.sdk->isDatapoolConnected());
        EXPECT_EQ(nullptr, client.sdk->getResourcer());
    }
    {
        // A declaration that does not load fails the whole load.
        Client client;
        ASSERT_TRUE(client.sdk->connectLocal(server.port(), 2000));
        client.sdk->loadResourceConfiguration((folder + "/model.klyr").c_str());
        EXPECT_NE(nullptr, client.sdk->getResourcer());
        client.sdk->connectDatapool((folder + "/missing.bdf").c_str(), folder.c_str(), "*.bvf", 1000);
        EXPECT_FALSE(client.sdk->isDatapoolConnected());
    }
    {
        // A values folder with one file that fails to load fails the load,
        // although the other file loads (alone it attaches).
        std::string values = folder + "/values";
        makeFolder(values);
        klytest::DatapoolValueWriter good;
        good.contextId = 1;
        good.group().raw(0, 5);
        std::vector<uint8_t> goodBytes = good.bytes();
        std::ofstream(values + "/a.bvf", std::ios::binary)
            .write(reinterpret_cast<char const*>(goodBytes.data()), static_cast<std::streamsize>(goodBytes.size()));
        std::ofstream(values + "/b.bvf", std::ios::binary) << "not a value file";
        Client client;
        ASSERT_TRUE(client.sdk->connectLocal(server.port(), 2000));
        client.sdk->loadResourceConfiguration((folder + "/model.klyr").c_str());
        client.sdk->connectDatapool((folder + "/model.bdf").c_str(), values.c_str(), "*.bvf", 1000);
        EXPECT_FALSE(client.sdk->isDatapoolConnected());
        unlink((values + "/a.bvf").c_str());
        unlink((values + "/b.bvf").c_str());
        rmdir(values.c_str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0, server.count("track Datapool"));
    {
        // Loadable files: attached; the files load once per object.
        Client client;
        ASSERT_TRUE(client.sdk->connectLocal(server.port(), 2000));
        client.sdk->loadResourceConfiguration((folder + "/model.klyr").c_str());
        KlyResourcerImpl* first = client.sdk->getResourcer();
        client.sdk->loadResourceConfiguration((folder + "/other.klyr").c_str());
        EXPECT_EQ(first, client.sdk->getResourcer());
        client.sdk->connectDatapool((folder + "/model.bdf").c_str(), folder.c_str(), "*.bvf", 2000);
        EXPECT_TRUE(client.sdk->isDatapoolConnected());
        EXPECT_TRUE(server.waitFor("service 256", 2000));
        EXPECT_EQ(1, server.count("track Datapool"));
        client.sdk->connectDatapool((folder + "/model.bdf").c_str(), folder.c_str(), "*.bvf", 500);
        EXPECT_EQ(1, server.count("track Datapool"));
    }
    removeModel(folder);
}

// connectDatapool times out before the server's late update, and is called
// again at once (it fails: the files are loaded). The update then starts
// the channel that the first call set up.
TEST(IPCClientDatapool, ACallAgainAfterATimeOutKeepsTheChannel)
{
    Watchdog watchdog(60);
    std::string folder = ::testing::TempDir() + "kly-ipc-client-late-" + std::to_string(getpid());
    makeFolder(folder);
    klytest::DatapoolDeclarationWriter declaration;
    declaration.addContext(1);
    declaration.addItem(declaration.addClass(7, 1, 0, 0));
    writeModel(folder, declaration);
    FakeServer server(withStartup(version(), ", \"update_delay_ms\": 400, \"updates\": {\"Datapool\": "
                                             "[{\"service_id\": 256}]}"));
    {
        Client client;
        ASSERT_TRUE(client.sdk->connectLocal(server.port(), 2000));
        client.sdk->loadResourceConfiguration((folder + "/model.klyr").c_str());
        client.sdk->connectDatapool((folder + "/model.bdf").c_str(), folder.c_str(), "*.bvf", 100);
        EXPECT_FALSE(client.sdk->isDatapoolConnected());
        client.sdk->connectDatapool((folder + "/model.bdf").c_str(), folder.c_str(), "*.bvf", 100);
        EXPECT_TRUE(server.waitFor("service 256", 3000));
        for (int i = 0; i < 200 && !client.sdk->isDatapoolConnected(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(client.sdk->isDatapoolConnected());
        EXPECT_EQ(1, server.count("track Datapool"));
    }
    removeModel(folder);
}

// The server's block that stops in the middle: the connection commits 5
// and the list [1, 2, 3] of context 1, then sends a block with 42 and two
// of three list elements and closes. A later commit of context 1 in the
// client's copy (here the program's own) publishes nothing of it: the copy
// still reads 5 and [1, 2, 3].
TEST(IPCClientDatapool, AServerBlockDroppedMidWayLeavesTheCopyAsItWas)
{
    Watchdog watchdog(60);
    std::string folder = ::testing::TempDir() + "kly-ipc-client-drop-" + std::to_string(getpid());
    makeFolder(folder);
    // Context 1 (the server's model) writes, context 3 (this client) reads.
    klytest::DatapoolDeclarationWriter declaration;
    declaration.withFingerprints = true;
    declaration.addContext(1);
    declaration.addContext(3);
    declaration.addItem(declaration.addClass(7, 1, 1, 0));   // Int32
    declaration.addItem(declaration.addClass(22, 2, 1, 0));  // list of Int32
    writeModel(folder, declaration);
    FakeServer server(withStartup(version(), ", \"datapool_drop\": true, \"updates\": {\"Datapool\": "
                                             "[{\"service_id\": 256}]}"));
    {
        Client client;
        ASSERT_TRUE(client.sdk->connectLocal(server.port(), 2000));
        client.sdk->loadResourceConfiguration((folder + "/model.klyr").c_str());
        client.sdk->connectDatapool((folder + "/model.bdf").c_str(), folder.c_str(), "*.bvf", 2000);
        ASSERT_TRUE(client.sdk->isDatapoolConnected());
        client.sdk->connectDatapoolContext(3);
        ASSERT_TRUE(server.waitFor("dp dropped", 5000));
        for (int i = 0; i < 250 && client.sdk->isDatapoolConnected(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_FALSE(client.sdk->isDatapoolConnected());
        KlyDatapoolAccess* access = client.sdk->getDatapoolAccess();
        unsigned const writer = 0x101, reader = 0x103;
        int32_t value = 0;
        std::vector<int32_t> list;
        ASSERT_TRUE(klyloop::runOnLoop(*client.sdk->getTaskPerformer()->GetMainWorkLoop(), [&] {
            access->commit(writer);
            access->update(reader);
            EXPECT_EQ(KlyDatapoolStatus::OK, access->readValue(reader, 0, KLY_TYPE_INT32, &value, 4));
            unsigned length = 0;
            EXPECT_EQ(KlyDatapoolStatus::OK, access->getListLength(reader, 1, length));
            for (unsigned i = 0; i < length; ++i)
            {
                int32_t v = 0;
                access->readListElementValue(reader, 1, i, KLY_TYPE_INT32, &v, 4);
                list.push_back(v);
            }
        }));
        EXPECT_EQ(5, value);
        EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), list);
    }
    removeModel(folder);
}

// The client's channel is the one that receives: the largest image (64 MiB
// of pixels) is taken whole and acknowledged, a block of 8 lists of 2^20
// empty texts is written (in slices) and committed, and a block of two such
// images and two LISTs of count 0 passes the block budget: the client
// closes the connection without committing it.
TEST(IPCClientDatapool, LargeServerBlocksAreTakenUpToTheBudget)
{
    Watchdog watchdog(300);
    std::string folder = ::testing::TempDir() + "kly-ipc-client-large-" + std::to_string(getpid());
    makeFolder(folder);
    // Context 1 (the server's model) writes, context 3 (this client) reads.
    klytest::DatapoolDeclarationWriter declaration;
    declaration.withFingerprints = true;
    declaration.addContext(1);
    declaration.addContext(3);
    uint16_t image = declaration.addClass(KLY_TYPE_IMAGE, 1, 1, 0);
    declaration.addItem(image);
    uint16_t texts = declaration.addClass(26, 2, 1, 0);  // list of strings
    for (int i = 0; i < 8; ++i)
        declaration.addItem(texts);
    declaration.addItem(image);
    declaration.addItem(declaration.addClass(22, 2, 1, 0));  // list of Int32
    writeModel(folder, declaration);
    FakeServer server(withStartup(version(), ", \"datapool_large\": true, \"updates\": {\"Datapool\": "
                                             "[{\"service_id\": 256}]}"));
    {
        Client client;
        ASSERT_TRUE(client.sdk->connectLocal(server.port(), 2000));
        client.sdk->loadResourceConfiguration((folder + "/model.klyr").c_str());
        client.sdk->connectDatapool((folder + "/model.bdf").c_str(), folder.c_str(), "*.bvf", 2000);
        ASSERT_TRUE(client.sdk->isDatapoolConnected());
        client.sdk->connectDatapoolContext(3);
        ASSERT_TRUE(server.waitFor("dp closed", 240000));
        EXPECT_EQ(2, server.count("dp acknowledged"));
        for (int i = 0; i < 250 && client.sdk->isDatapoolConnected(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(client.sdk->isDatapoolConnected());
        KlyDatapoolAccess* access = client.sdk->getDatapoolAccess();
        unsigned const writer = 0x101, reader = 0x103;
        std::vector<unsigned> lengths;
        ASSERT_TRUE(klyloop::runOnLoop(*client.sdk->getTaskPerformer()->GetMainWorkLoop(), [&] {
            access->commit(writer);
            access->update(reader);
            for (uint32_t item = 1; item <= 8; ++item)
            {
                unsigned length = 0;
                EXPECT_EQ(KlyDatapoolStatus::OK, access->getListLength(reader, item, length));
                lengths.push_back(length);
            }
        }));
        EXPECT_EQ(std::vector<unsigned>(8, 1u << 20), lengths);
    }
    removeModel(folder);
}

TEST(IPCClientLifetime, DestroyingNullDoesNothing)
{
    kly_destroyIPC(nullptr);
    Client client;
    EXPECT_NE(nullptr, client.sdk);
    EXPECT_NE(nullptr, client.sdk->getTaskPerformer());
}

// A listener whose queue is full (backlog 0, filled): loopback drops the
// SYNs, so a connect waits until it gives up. The call's time-out bounds it,
// for the admin socket and for the fallback open of a service's socket.
TEST(IPCClientConnect, ConnectsToAHostDroppingSynsEndOnTime)
{
    Watchdog watchdog(120);
    {
        FakeServer full("{\"full_backlog\": true}");
        std::string line;
        ASSERT_TRUE(full.waitFor("full ", 10000, &line));
        ASSERT_LT(std::stoi(line.substr(5)), 8) << "the queue filled: one more SYN went unanswered";
        Client client;
        Clock::time_point start = Clock::now();
        EXPECT_FALSE(client.sdk->connectLocal(full.port(), 1000));
        long waited = msSince(start);
        EXPECT_GE(waited, 900);
        // The system's own connect would wait about two minutes.
        EXPECT_LT(waited, 20000);
        EXPECT_FALSE(client.sdk->isConnected());
    }
    {
        FakeServer server(withStartup(version(), ", \"full_after_admin\": true, \"updates\": "
                                                 "{\"ExternalEventSystem\": [{\"service_id\": 255}]}"));
        Client client;
        ASSERT_TRUE(client.sdk->connectLocal(server.port(), 2000));
        std::string line;
        ASSERT_TRUE(server.waitFor("full ", 10000, &line));
        ASSERT_LT(std::stoi(line.substr(5)), 8) << "the queue filled: one more SYN went unanswered";
        Clock::time_point start = Clock::now();
        client.sdk->connectEventService(1000);
        long waited = msSince(start);
        EXPECT_TRUE(server.waitFor("track ExternalEventSystem", 2000));
        EXPECT_GE(waited, 900);
        EXPECT_LT(waited, 20000);
        EXPECT_FALSE(client.sdk->isEventServiceConnected());
    }
}

// A Startup that comes after the call timed out reports to nobody; the
// next connect of the same object succeeds (the late report of the first
// admin socket releases nothing of it).
TEST(IPCClientConnect, ALateStartupReleasesNothing)
{
    Watchdog watchdog(60);
    FakeServer server(withStartup(version(), ", \"startup_delay_ms\": 600"));
    Client client;
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(client.sdk->connectLocal(server.port(), 200));
    EXPECT_GE(msSince(start), 190);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_FALSE(client.sdk->isConnected());
    EXPECT_TRUE(client.sdk->connectLocal(server.port(), 0));
    EXPECT_TRUE(client.sdk->isConnected());
}

// Updates for "Datapool" in a flood while connectDatapool waits: one
// channel is opened, for the first.
TEST(IPCClientDatapool, AFloodOfUpdatesOpensOneChannel)
{
    Watchdog watchdog(60);
    std::string folder = ::testing::TempDir() + "kly-ipc-client-flood-" + std::to_string(getpid());
    makeFolder(folder);
    klytest::DatapoolDeclarationWriter declaration;
    declaration.addContext(1);
    declaration.addItem(declaration.addClass(7, 1, 0, 0));
    writeModel(folder, declaration);
    std::string updates;
    for (int i = 0; i < 200; ++i)
        updates += std::string(i ? ", " : "") + "{\"service_id\": 256}";
    FakeServer server(withStartup(version(), ", \"updates\": {\"Datapool\": [" + updates + "]}"));
    {
        Client client;
        ASSERT_TRUE(client.sdk->connectLocal(server.port(), 2000));
        client.sdk->loadResourceConfiguration((folder + "/model.klyr").c_str());
        client.sdk->connectDatapool((folder + "/model.bdf").c_str(), folder.c_str(), "*.bvf", 5000);
        EXPECT_TRUE(client.sdk->isDatapoolConnected());
        EXPECT_TRUE(server.waitFor("service 256", 2000));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(1, server.count("service 256"));
    }
    removeModel(folder);
}

} // namespace
