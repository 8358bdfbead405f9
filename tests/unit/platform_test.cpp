// The platform layer's own rules: the semaphore never counts above one,
// directory listings give names and times, and directory_of makes paths
// absolute and takes their directory.
#include <gtest/gtest.h>

#include <pthread.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/async_read.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "tests/support/article_writer.h"
#include "tests/support/harness.h"

TEST(Semaphore, ReleasesWhileAtOneAreLostAndWaitBlocksUntilRelease) {
    Semaphore sem;
    ASSERT_TRUE(sem.valid());
    EXPECT_FALSE(sem.try_wait());  // starts at 0

    sem.release();
    sem.release();
    sem.release();
    EXPECT_TRUE(sem.try_wait());
    EXPECT_FALSE(sem.try_wait());  // the extra releases did not count

    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        sem.wait();
        woke = true;
    });
    usleep(100 * 1000);
    EXPECT_FALSE(woke.load());
    sem.release();
    waiter.join();
    EXPECT_TRUE(woke.load());
    EXPECT_FALSE(sem.try_wait());
}

TEST(ListRegularFiles, GivesEveryRegularFileWithItsTimeAndNothingElse) {
    TempDir dir;
    write_file(dir.path() + "/1", "a");
    write_file(dir.path() + "/17", "b");
    write_file(dir.path() + "/mess.max", "c");
    set_mtime(dir.path() + "/17", 1000000000);
    ASSERT_TRUE(make_directory((dir.path() + "/bak").c_str()));
    EXPECT_FALSE(make_directory((dir.path() + "/bak").c_str()));
    // Numbered names that are no articles: a FIFO, a link to a file, a directory.
    ASSERT_EQ(mkfifo((dir.path() + "/5").c_str(), 0644), 0);
    ASSERT_EQ(symlink((dir.path() + "/1").c_str(), (dir.path() + "/6").c_str()), 0);
    ASSERT_TRUE(make_directory((dir.path() + "/7").c_str()));

    std::map<std::string, time_t> seen;
    ASSERT_TRUE(list_regular_files(dir.path().c_str(), [&](const char* name, time_t mtime) {
        seen[name] = mtime;
        return true;
    }));
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen.count("1") + seen.count("17") + seen.count("mess.max"), 3u);
    EXPECT_EQ(seen["17"], 1000000000);
    EXPECT_GT(seen["1"], 1000000000);
    EXPECT_EQ(file_mtime((dir.path() + "/17").c_str()), 1000000000);

    int visits = 0;
    EXPECT_TRUE(list_regular_files(dir.path().c_str(), [&](const char*, time_t) { return ++visits < 2; }));
    EXPECT_EQ(visits, 2);

    EXPECT_FALSE(
        list_regular_files((dir.path() + "/missing").c_str(), [](const char*, time_t) { return true; }));
    EXPECT_EQ(file_mtime((dir.path() + "/missing").c_str()), 0);
}

// A FIFO without a writer blocks a plain open for reading, and one without a
// reader blocks a plain open for writing. Each open runs on a thread of its
// own, so a regression fails the test after two seconds instead of hanging
// it: the test then opens the FIFO's other end to set the thread free.
TEST(OpenRegularFile, RefusesAtOnceWhatIsNotARegularFile) {
    TempDir dir;
    const std::string fifo = dir.path() + "/5", link = dir.path() + "/6", file = dir.path() + "/1";
    write_file(file, "article");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);

    auto returns_promptly = [&](const std::function<bool()>& open_it, int other_end_flags) {
        std::atomic<bool> done{false};
        bool result = true;
        std::thread opener([&] {
            result = open_it();
            done = true;
        });
        for (int i = 0; i < 200 && !done; ++i) usleep(10 * 1000);
        bool prompt = done;
        if (!prompt) {
            int fd = ::open(fifo.c_str(), other_end_flags | O_NONBLOCK);
            opener.join();
            if (fd >= 0) ::close(fd);
        } else {
            opener.join();
        }
        return prompt && !result;
    };
    auto open_read = [&](const std::string& path) {
        return [path] {
            FILE* f = open_regular_file(path.c_str(), false);
            if (f) fclose(f);
            return f != nullptr;
        };
    };
    EXPECT_TRUE(returns_promptly(open_read(fifo), O_WRONLY));
    EXPECT_TRUE(returns_promptly(
        [&] {
        FILE* f = open_regular_file(fifo.c_str(), true);
        if (f) fclose(f);
        return f != nullptr;
        },
        O_RDONLY));
    EXPECT_TRUE(returns_promptly(open_read(link), O_WRONLY));
    EXPECT_EQ(read_file(file), "article");  // the link's target is untouched
    // The asynchronous reader's open for articles follows the same rule.
    auto open_async = [&](const std::string& path) {
        return [path] {
            AsyncFile f;
            return f.open_regular(path.c_str());
        };
    };
    EXPECT_TRUE(returns_promptly(open_async(fifo), O_WRONLY));
    EXPECT_TRUE(returns_promptly(open_async(link), O_WRONLY));
    AsyncFile regular;
    EXPECT_TRUE(regular.open_regular(file.c_str()));
    // The header cache's open, which takes the status of what it opened
    // instead of looking first, refuses the same, and a device; a write
    // refuses a device without opening it.
    auto open_sized = [](const std::string& path) {
        return [path] {
            long size = -1;
            time_t mtime = 0;
            int fd = open_regular_sized(path.c_str(), &size, &mtime);
            close_descriptor(fd);
            return fd >= 0;
        };
    };
    for (const std::string& path : {fifo, link, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(returns_promptly(open_sized(path), O_WRONLY));
    }
    EXPECT_EQ(open_regular_file("/dev/null", true), nullptr);
    long size = -1;
    time_t mtime = 0;
    int fd = open_regular_sized(file.c_str(), &size, &mtime);
    EXPECT_GE(fd, 0);
    close_descriptor(fd);
    EXPECT_EQ(size, 7);
    EXPECT_GT(mtime, 0);

    FILE* f = open_regular_file(file.c_str(), false);
    ASSERT_NE(f, nullptr);
    char buf[16] = {};
    EXPECT_EQ(fread(buf, 1, sizeof buf, f), 7u);
    fclose(f);
    f = open_regular_file((dir.path() + "/new").c_str(), true);
    ASSERT_NE(f, nullptr);
    fputs("x", f);
    fclose(f);
    EXPECT_EQ(read_file(dir.path() + "/new"), "x");
    EXPECT_TRUE(is_regular_file(file.c_str()));
    EXPECT_FALSE(is_regular_file(fifo.c_str()));
    EXPECT_FALSE(is_regular_file(link.c_str()));
}

TEST(DirectoryOf, MakesThePathAbsoluteAndDropsTheFileName) {
    char cwd[4096];
    ASSERT_TRUE(current_directory(cwd, sizeof cwd));
    const std::string here = cwd;
    const std::string parent =
        here.substr(0, here.rfind('/')).empty() ? "/" : here.substr(0, here.rfind('/'));

    struct Case {
        const char* path;
        std::string expected;
    } cases[] = {
        {"/srv/news/zovo.rc", "/srv/news"},
        {"/srv/news/", "/srv/news"},
        {"/srv//news/./x/../zovo.rc", "/srv/news"},
        {"/zovo.rc", "/"},
        {"zovo.rc", here},
        {"conf/zovo.rc", here + "/conf"},
        {"../zovo.rc", parent},
    };
    for (const Case& c : cases) {
        char out[513];
        directory_of(out, sizeof out, c.path);
        EXPECT_EQ(std::string(out), c.expected) << c.path;
    }

    // A result that does not fit is empty, never a shortened (other) path.
    char small[8];
    directory_of(small, sizeof small, "/a/longer/directory/zovo.rc");
    EXPECT_STREQ(small, "");
}

// Asked for one byte more than a file should hold, a read tells a file that
// ends where it should from one that is longer or shorter.
TEST(ReadAtLeast, TellsWhereTheFileEnds) {
    TempDir dir;
    const std::string path = dir.path() + "/f";
    struct Case {
        size_t file_size;
        long offset;
        long expected;
    } cases[] = {
        {10, 0, 10},  // ends where it should
        {12, 0, 11},  // longer: the extra byte shows
        {9, 0, 9},    // shorter
        {15, 5, 10},  // from an offset
        {3, 5, 0},    // the offset past the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file_size);
        std::string bytes;
        for (size_t i = 0; i < c.file_size; ++i) bytes += static_cast<char>('a' + i);
        write_file(path, bytes);
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        char buf[11] = {};
        long got = read_at_least(fd, buf, 11, 10, c.offset);
        EXPECT_EQ(got, c.expected);
        if (got > 0) {
            EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), bytes.substr(c.offset, got));
        }
        close(fd);
    }
    char buf[1];
    EXPECT_EQ(read_at_least(-1, buf, 1, 1, 0), -1);
}

TEST(AsyncFile, ReadsAtOffsetsGivesZeroPastTheEndAndClosesSafelyMidRead) {
    TempDir dir;
    std::string data;
    for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>('a' + i % 26));
    const std::string path = dir.path() + "/12";
    write_file(path, data);

    AsyncFile file;
    ASSERT_TRUE(file.open(path.c_str()));
    char buf[4096];
    ASSERT_TRUE(file.start(buf, sizeof buf, 40));
    EXPECT_FALSE(file.start(buf, sizeof buf, 0));  // one read at a time
    ASSERT_EQ(file.wait(), 4096);
    EXPECT_EQ(std::string(buf, 4096), data.substr(40, 4096));

    ASSERT_TRUE(file.start(buf, sizeof buf, 98000));
    EXPECT_EQ(file.wait(), 2000);
    ASSERT_TRUE(file.start(buf, sizeof buf, 100000));
    EXPECT_EQ(file.wait(), 0);
    EXPECT_EQ(file.wait(), -1);  // nothing in flight

    AsyncFile missing;
    EXPECT_FALSE(missing.open((dir.path() + "/none").c_str()));
    EXPECT_FALSE(missing.start(buf, sizeof buf, 0));

    // The buffer may go right after the file: a read still in flight must be
    // finished or cancelled by then. A read from a pipe whose writer answers
    // late shows whether it can land after the file was closed.
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    signal(SIGPIPE, SIG_IGN);  // a cancelled read leaves the writer without a reader
    std::thread writer([&] {
        int w = ::open(fifo.c_str(), O_WRONLY);
        usleep(150 * 1000);
        (void)!write(w, "rrrr", 4);
        close(w);
    });
    char late[4] = {'z', 'z', 'z', 'z'};
    {
        AsyncFile f;
        ASSERT_TRUE(f.open(fifo.c_str()));
        ASSERT_TRUE(f.start(late, sizeof late, 0));
        usleep(30 * 1000);  // the read is now waiting for the writer
    }
    memset(late, 'z', sizeof late);
    writer.join();
    usleep(50 * 1000);
    EXPECT_EQ(std::string(late, 4), "zzzz") << "read landed after close";
}

namespace {

struct StackProbe {
    std::atomic<long> free_below{-1};
    std::atomic<bool> done{false};
};

// Bytes of stack left below the caller's frame.
void probe_stack(void* arg) {
    auto* probe = static_cast<StackProbe*>(arg);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* addr = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
            char here;
            probe->free_below =
                static_cast<long>(reinterpret_cast<uintptr_t>(&here) - reinterpret_cast<uintptr_t>(addr));
        }
        pthread_attr_destroy(&attr);
    }
    probe->done = true;
}

}  // namespace

// A thread asked for N bytes of stack has them below its first frame, whatever
// the C library keeps at the top of the mapping (static TLS is large in some
// builds); a session's buffers live there.
TEST(StartThread, TheRequestedStackIsUsableBelowTheFirstFrame) {
    for (size_t wanted : {size_t{16} << 10, size_t{300} << 10}) {
        StackProbe probe;
        ASSERT_TRUE(start_thread(probe_stack, &probe, wanted));
        for (int i = 0; i < 500 && !probe.done; ++i) usleep(10 * 1000);
        ASSERT_TRUE(probe.done);
        EXPECT_GE(probe.free_below.load(), static_cast<long>(wanted) - 1024) << wanted;
    }
}
