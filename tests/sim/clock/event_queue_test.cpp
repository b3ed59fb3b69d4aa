/*
 * Exercises EventQueue with fixed times, then with a cancelled entry whose slot is reused, and
 * last with 20,000 random steps mirrored in a std::map. The map is keyed by (time, posting
 * number), so its first element is the entry the queue must hand out next. The tests don't call
 * the posted function themselves; they look at the DueEvent that pop_due fills in.
 */
#include "sim/clock/event_queue.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>

namespace sim {
namespace {

void nothing(void*) {}

TEST(EventQueue, TakesEntriesInTimeThenPostingOrder) {
  EventQueue q;
  int tags[4] = {0, 1, 2, 3};
  q.post(200, nothing, &tags[0]);
  q.post(100, nothing, &tags[1]);
  q.post(200, nothing, &tags[2]);
  q.post(100, nothing, &tags[3]);
  EXPECT_EQ(q.next_time(), 100u);
  DueEvent e;
  // 99 is one tick short of the earliest entry. The limit is inclusive: the loop below takes the
  // entries at 200 with a limit of 200.
  EXPECT_FALSE(q.pop_due(99, &e));
  std::vector<int> order;
  while (q.pop_due(200, &e)) order.push_back(*static_cast<int*>(e.arg));
  EXPECT_EQ(order, (std::vector<int>{1, 3, 0, 2}));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.next_time(), kNever);
}

TEST(EventQueue, CancelRemovesOnlyPendingEntriesAndStaleIdsNeverMatch) {
  EventQueue q;
  const EventId a = q.post(10, nothing, nullptr);
  const EventId b = q.post(20, nothing, nullptr);
  EXPECT_TRUE(q.pending(a));
  EXPECT_TRUE(q.cancel(a));
  EXPECT_FALSE(q.cancel(a));
  EXPECT_FALSE(q.pending(a));
  const EventId c = q.post(5, nothing, nullptr);  // reuses a's slot
  EXPECT_NE(c, a);
  EXPECT_FALSE(q.cancel(a));
  EXPECT_TRUE(q.pending(c));
  DueEvent e;
  ASSERT_TRUE(q.pop_due(100, &e));
  EXPECT_EQ(e.time, 5u);
  EXPECT_FALSE(q.cancel(c));  // already taken
  EXPECT_FALSE(q.cancel(kNoEvent));
  EXPECT_TRUE(q.cancel(b));
  EXPECT_TRUE(q.empty());
}

// Random posts and cancels against a plain ordered map of (time, posting number).
TEST(EventQueue, MatchesAnOrderedModelUnderRandomPostsAndCancels) {
  EventQueue q;
  std::map<std::pair<uint64_t, uint64_t>, EventId> model;
  std::mt19937 rng(7);
  uint64_t posted = 0;
  uint64_t now = 0;
  for (int step = 0; step < 20000; step++) {
    const unsigned action = rng() % 10;
    if (action < 5) {
      const uint64_t t = now + rng() % 50;
      model[{t, posted++}] = q.post(t, nothing, nullptr);
    } else if (action < 7 && !model.empty()) {
      auto it = model.begin();
      std::advance(it, static_cast<long>(rng() % model.size()));
      EXPECT_TRUE(q.cancel(it->second));
      model.erase(it);
    } else {
      now += rng() % 20;
      DueEvent e;
      while (q.pop_due(now, &e)) {
        ASSERT_FALSE(model.empty());
        EXPECT_EQ(e.time, model.begin()->first.first);
        // Entries often share a time, so the time check alone could not tell which was taken. The
        // id of the model's first entry must have stopped pending.
        EXPECT_FALSE(q.pending(model.begin()->second));
        model.erase(model.begin());
      }
      // The loop ended because nothing more was due, so whatever is left must lie after now.
      ASSERT_TRUE(model.empty() || model.begin()->first.first > now);
    }
    ASSERT_EQ(q.size(), model.size());
  }
}

}  // namespace
}  // namespace sim
