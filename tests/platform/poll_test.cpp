// vn-sanitize: address thread
// The readiness layer: the poller's wake-up and events, and the one-shot
// wait for threads outside tasks.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/clock.h"
#include "platform/poll.h"

TEST(Poller, WakeUpAndSocketReadinessForTheDirectionsAskedFor) {
  vnp_poller p{-1, -1};
  ASSERT_TRUE(vnp_poller_open(&p));
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(vnp_poller_watch(&p, sv[0], VNP_POLL_WRITE), 1);
  EXPECT_EQ(vnp_poller_watch(&p, sv[0], VNP_POLL_WRITE), 0);  // already watched
  EXPECT_EQ(vnp_poller_watch(&p, -1, VNP_POLL_READ), -1);
  vnp_poll_event ev[4];
  // Watching reports the readiness the socket already has, at every wait
  // for as long as it lasts: writable.
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(vnp_poller_wait(&p, ev, 4, 5000), 1);
    EXPECT_EQ(ev[0].fd, sv[0]);
    EXPECT_EQ(ev[0].events, VNP_POLL_WRITE);
  }
  EXPECT_EQ(vnp_poller_watch(&p, sv[0], VNP_POLL_READ), 0);  // reading only from now on
  EXPECT_EQ(vnp_poller_wait(&p, ev, 4, 10), 0);
  std::thread([&] {
    vnp_sleep_ms(20);
    vnp_poller_wake(&p);
  }).join();
  ASSERT_EQ(vnp_poller_wait(&p, ev, 4, 5000), 1);
  EXPECT_EQ(ev[0].fd, -1);
  vnp_poller_drain(&p);
  EXPECT_EQ(vnp_poller_wait(&p, ev, 4, 0), 0);  // every wake-up consumed
  // Data is reported until it is read, whatever arrives meanwhile.
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(vnp_poller_wait(&p, ev, 4, 5000), 1);
    EXPECT_EQ(ev[0].fd, sv[0]);
    EXPECT_EQ(ev[0].events, VNP_POLL_READ);
  }
  char buf[4];
  ASSERT_EQ(read(sv[0], buf, sizeof buf), 1);
  EXPECT_EQ(vnp_poller_wait(&p, ev, 4, 0), 0);
  vnp_poller_forget(&p, sv[0]);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  EXPECT_EQ(vnp_poller_wait(&p, ev, 4, 0), 0);
  EXPECT_EQ(vnp_poller_watch(&p, sv[0], VNP_POLL_READ), 1);  // watched again: readable now
  ASSERT_EQ(vnp_poller_wait(&p, ev, 4, 5000), 1);
  EXPECT_EQ(ev[0].events, VNP_POLL_READ);
  // Asked for nothing, it still reports the peer's hang-up.
  EXPECT_EQ(vnp_poller_watch(&p, sv[0], 0), 0);
  EXPECT_EQ(vnp_poller_wait(&p, ev, 4, 0), 0);
  close(sv[1]);
  ASSERT_EQ(vnp_poller_wait(&p, ev, 4, 5000), 1);
  EXPECT_EQ(ev[0].events & VNP_POLL_HUP, VNP_POLL_HUP);
  close(sv[0]);
  vnp_poller_close(&p);
}

TEST(PollOnce, ReadinessTimeoutAndClosedDescriptors) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int closed = dup(sv[0]);
  close(closed);
  int64_t fds[3] = {sv[0], sv[0], closed};
  uint32_t interest[3] = {VNP_POLL_READ, VNP_POLL_WRITE, VNP_POLL_READ};
  uint32_t rev[3];
  EXPECT_EQ(vnp_poll_once(fds, interest, rev, 1, 20), 0);
  EXPECT_EQ(rev[0], 0u);
  EXPECT_EQ(vnp_poll_once(fds, interest, rev, 3, 1000), 2);
  EXPECT_EQ(rev[1], VNP_POLL_WRITE);
  EXPECT_EQ(rev[2], VNP_POLL_INVALID);
  int64_t negative = -5;
  EXPECT_EQ(vnp_poll_once(&negative, interest, rev, 1, 0), 1);
  EXPECT_EQ(rev[0], VNP_POLL_INVALID);
  close(sv[1]);
  EXPECT_EQ(vnp_poll_once(fds, interest, rev, 1, 1000), 1);
  EXPECT_EQ(rev[0] & (VNP_POLL_READ | VNP_POLL_HUP), VNP_POLL_READ | VNP_POLL_HUP);
  close(sv[0]);
}
