// The command bracket of the restart protocol: the main thread may rebuild
// only after the last running command has ended, and it is let go once per
// restart.
#include <gtest/gtest.h>

#include "base/state.h"
#include "platform/sync.h"

class RestartProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        restart_semaphore = &sem_;
        busy_count = 0;
        restart_pending = 0;
        restart_requested = 0;
    }
    void TearDown() override {
        restart_semaphore = nullptr;
        restart_requested = 0;
    }
    // What a restart control message does.
    void request_restart() {
        if (restart_requested) return;
        restart_pending = 1;
        restart_requested = 1;
    }
    Semaphore sem_;
};

TEST_F(RestartProtocol, ReleasesOnlyWhenTheLastRunningCommandEnds) {
    command_begin();  // a long transfer in one session
    command_begin();  // the post that asks for the restart
    request_restart();
    command_end();  // the post ends; the transfer still runs
    EXPECT_FALSE(sem_.try_wait());
    command_end();
    EXPECT_TRUE(sem_.try_wait());
    EXPECT_EQ(busy_count.load(), 0);
}

TEST_F(RestartProtocol, IsReleasedOncePerRestartAndSecondRequestChangesNothing) {
    command_begin();
    request_restart();
    request_restart();  // a second request before the restart is carried out
    EXPECT_EQ(restart_pending.load(), 1);
    command_end();
    EXPECT_TRUE(sem_.try_wait());

    // A command that still slips in before the rebuild ends without a
    // second release, so the next restart cannot start early.
    command_begin();
    command_end();
    EXPECT_FALSE(sem_.try_wait());
}

TEST_F(RestartProtocol, CommandsWithoutRestartRequestNeverRelease) {
    for (int i = 0; i < 3; ++i) command_begin();
    for (int i = 0; i < 3; ++i) command_end();
    EXPECT_FALSE(sem_.try_wait());
    EXPECT_EQ(restart_pending.load(), 0);
}
