/*
 * Exercises the coroutine runtime behind rt.hpp on a real event loop: tasks, cancellation, bounded
 * waits, blocking work, input futures, a mutex, an event, a queue and a semaphore. Each test hands
 * a coroutine to rt::run_until_complete, which drives the loop until that coroutine ends, and the
 * spawned tasks share the loop with it. Results come back through references to the test's locals,
 * so a task must end, or at least stop using them, before the test coroutine returns. Checks
 * inside coroutines use EXPECT, because ASSERT expands to a plain return, which a coroutine may
 * not contain.
 */
#include "platform/rt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/waits.hpp"

using namespace std::chrono_literals;
using rt::awaitable;

namespace {

// Generous bounds: these tests check order and outcome, never speed.
constexpr auto kLong = 60s;

// Yields to the loop a few times so posted work gets its turn.
awaitable<void> yield_a_few(int n = 5) {
  // Each post queues the caller's resumption on the loop, so one pass gives work that is already
  // queued a turn. The count matters: tests that must catch a task at its first suspension pass 1,
  // the others take the default to let tasks settle in their waits.
  for (int i = 0; i < n; ++i) co_await asio::post(rt::io(), asio::use_awaitable);
}

TEST(RtSpawn, BodyStartsOnlyAfterTheSpawnerYields) {
  rt::run_until_complete([]() -> awaitable<void> {
    std::vector<std::string> order;
    // The vector goes in as a parameter, not as a capture. The closure here is a temporary that
    // dies at the end of this statement, while parameters live in the coroutine frame until the
    // body has finished.
    auto t = rt::spawn(
        [](std::vector<std::string>& o) -> awaitable<void> {
          o.push_back("body");
          co_return;
        }(order),
        "child");
    order.push_back("after spawn");
    EXPECT_FALSE(t.done());
    EXPECT_EQ(t.name(), "child");
    // This is the first suspension of the test coroutine, so the body gets its first turn here and
    // "body" lands behind "after spawn".
    co_await rt::join(t);
    EXPECT_EQ(order, (std::vector<std::string>{"after spawn", "body"}));
    EXPECT_TRUE(t.done());
    EXPECT_FALSE(t.cancelled());
    EXPECT_EQ(t.error(), nullptr);
  }());
}

TEST(RtSpawn, CallableKeepsItsCapturesAliveWhileTheBodyRuns) {
  std::string seen;
  rt::Task task;
  {
    // The closure goes out of scope before the body first runs; its captures must not.
    std::string word = "still here, long enough to live on the heap";
    // The closure itself is passed, not called, so spawn has to store it for as long as the body
    // runs. Called here with (), the coroutine would refer to a destroyed closure once it resumed
    // and read word.
    task = rt::spawn([word, &seen]() -> awaitable<void> {
      co_await rt::sleep(1ms);
      seen = word;
    }, "captures");
  }
  // The task was spawned while no loop was running. It gets its first turn only now, and join is
  // itself the coroutine that the loop is driven for.
  rt::run_until_complete(rt::join(task));
  EXPECT_EQ(seen, "still here, long enough to live on the heap");
}

TEST(RtSpawn, CancelBeforeFirstRunSkipsTheBody) {
  rt::run_until_complete([]() -> awaitable<void> {
    bool ran = false;
    auto t = rt::spawn(
        [](bool& r) -> awaitable<void> {
          r = true;
          co_return;
        }(ran));
    EXPECT_TRUE(t.cancel());
    EXPECT_TRUE(t.cancel());  // idempotent while pending
    // wait_done reports a cancelled task as finished with true and does not throw; join, further
    // down, turns the same outcome into rt::Cancelled.
    EXPECT_TRUE(co_await rt::wait_done(t, kLong));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(t.cancelled());
    EXPECT_FALSE(t.cancel());  // false once done
    bool joined_cancelled = false;
    try {
      co_await rt::join(t);
    } catch (const rt::Cancelled&) {
      joined_cancelled = true;
    }
    EXPECT_TRUE(joined_cancelled);
  }());
}

TEST(RtSpawn, ErrorIsKeptAndRethrownByJoin) {
  rt::run_until_complete([]() -> awaitable<void> {
    auto t = rt::spawn([]() -> awaitable<void> {
      // Sleeping first makes the body fail after a suspension, when join is already waiting,
      // rather than on its first turn.
      co_await rt::sleep(1ms);
      throw std::runtime_error("boom");
    }());
    EXPECT_THROW(co_await rt::join(t), std::runtime_error);
    EXPECT_TRUE(t.done());
    EXPECT_FALSE(t.cancelled());
    // The exception stays stored after join has rethrown it, so error() can still be read later.
    EXPECT_NE(t.error(), nullptr);
  }());
}

TEST(RtSpawn, DoneCallbacksRunOnTheLoopAlsoWhenAddedLate) {
  rt::run_until_complete([]() -> awaitable<void> {
    std::vector<std::string> calls;
    auto t = rt::spawn([]() -> awaitable<void> { co_return; }(), "cb");
    // A callback may take the finished task, as here, or nothing, as the late one below does. The
    // early one has run by the time join returns.
    t.add_done_callback([&](const rt::Task& done) { calls.push_back("early:" + done.name()); });
    co_await rt::join(t);
    t.add_done_callback([&] { calls.push_back("late"); });
    // Late callbacks are scheduled, not called inline.
    EXPECT_EQ(calls, std::vector<std::string>{"early:cb"});
    co_await yield_a_few();
    EXPECT_EQ(calls, (std::vector<std::string>{"early:cb", "late"}));
  }());
}

TEST(RtSpawn, HandleBehavesLikeASharedPointer) {
  rt::TaskPtr empty;
  EXPECT_FALSE(empty);
  EXPECT_TRUE(empty == nullptr);
  // Cancelling an empty handle is allowed and returns false, the same answer as for a task that is
  // already done.
  EXPECT_FALSE(empty.cancel());
  rt::run_until_complete([]() -> awaitable<void> {
    rt::TaskPtr a = rt::spawn([]() -> awaitable<void> { co_return; }());
    rt::Task b = a;
    EXPECT_TRUE(a == b);
    // Copies of a handle name the same task, so they must compare equal and hash equal to work as
    // keys in unordered containers.
    EXPECT_EQ(std::hash<rt::Task>()(a), std::hash<rt::Task>()(b));
    co_await rt::join(a);
    EXPECT_TRUE(b->done());
  }());
}

TEST(RtSpawn, CurrentTaskIsTheRunningTaskAlsoInNestedCoroutines) {
  rt::run_until_complete([]() -> awaitable<void> {
    // Awaited from inside a task, this coroutine does not become a task of its own, so it must
    // report the task that awaits it.
    auto nested = []() -> awaitable<rt::Task> { co_return co_await rt::current_task(); };
    rt::Task seen_a, seen_a_nested, seen_b;
    auto a = rt::spawn(
        [](rt::Task& s, rt::Task& sn, auto nest) -> awaitable<void> {
          s = co_await rt::current_task();
          co_await rt::sleep(1ms);
          // Asked again after a sleep, when b has had turns on the loop too: the answer must
          // follow the coroutine that is running, not the task started last.
          sn = co_await nest();
        }(seen_a, seen_a_nested, nested));
    auto b = rt::spawn([](rt::Task& s) -> awaitable<void> { s = co_await rt::current_task(); }(seen_b));
    std::vector<rt::Task> both{a, b};
    co_await rt::wait_all_done(both, kLong);
    EXPECT_TRUE(seen_a == a);
    EXPECT_TRUE(seen_a_nested == a);
    EXPECT_TRUE(seen_b == b);
    EXPECT_FALSE(seen_a == b);
  }());
}

// One cancel request gives one Cancelled; clean-up code can await afterwards.
TEST(RtCancel, OneRequestOneCancelledThenCleanupCanAwait) {
  rt::run_until_complete([]() -> awaitable<void> {
    int cancelled_count = 0;
    bool cleanup_slept = false;
    auto t = rt::spawn(
        [](int& count, bool& slept) -> awaitable<void> {
          try {
            co_await rt::sleep(kLong);
          } catch (const rt::Cancelled&) {
            ++count;
          }
          co_await rt::sleep(1ms);  // would throw again if the request were not consumed
          co_await rt::sleep(1ms);
          slept = true;
        }(cancelled_count, cleanup_slept));
    // The task must be inside its long sleep before the cancel. Cancelled before its first turn,
    // the body would be skipped and the count would stay 0.
    co_await yield_a_few();
    EXPECT_TRUE(t.cancel());
    t.cancel();  // merged with the first
    // join returns normally here: the outcome is decided by how the body ends, not by whether a
    // cancel was requested.
    co_await rt::join(t);
    EXPECT_EQ(cancelled_count, 1);
    EXPECT_TRUE(cleanup_slept);
    EXPECT_FALSE(t.cancelled());  // it swallowed the cancel and returned
  }());
}

TEST(RtCancel, CancelledIsNotAStdException) {
  // Keeping Cancelled outside the std::exception family means that ordinary error handlers, which
  // catch std::exception, cannot swallow a cancellation by accident.
  static_assert(!std::is_base_of_v<std::exception, rt::Cancelled>);
  rt::run_until_complete([]() -> awaitable<void> {
    bool caught_by_std = false;
    auto t = rt::spawn(
        [](bool& by_std) -> awaitable<void> {
          try {
            co_await rt::sleep(kLong);
          } catch (const std::exception&) {
            by_std = true;
          }
        }(caught_by_std));
    co_await yield_a_few();
    t.cancel();
    EXPECT_TRUE(co_await rt::wait_done(t, kLong));
    EXPECT_FALSE(caught_by_std);
    EXPECT_TRUE(t.cancelled());
    // Cancellation is an outcome of its own, so no error is stored for it.
    EXPECT_EQ(t.error(), nullptr);
  }());
}

TEST(RtCancel, RawAsioAbortEndsTheTaskCancelledAndGuardedConverts) {
  rt::run_until_complete([]() -> awaitable<void> {
    // Unwrapped: asio's system_error ends the task as cancelled, not failed.
    auto raw = rt::spawn([]() -> awaitable<void> {
      asio::steady_timer timer(rt::io(), kLong);
      // Cancelling the task aborts the timer wait, and asio reports that by throwing system_error
      // with operation_aborted. Nothing in the body catches it, so it reaches the task's end.
      co_await timer.async_wait(asio::use_awaitable);
    }());
    // Wrapped: rt::Cancelled, and the request is consumed.
    bool got_cancelled = false, then_slept = false;
    auto wrapped = rt::spawn(
        [](bool& got, bool& slept) -> awaitable<void> {
          asio::steady_timer timer(rt::io(), kLong);
          try {
            co_await rt::guarded(timer.async_wait(asio::use_awaitable));
          } catch (const rt::Cancelled&) {
            got = true;
          }
          // Passing this sleep shows that guarded used up the request; a request still pending
          // would be delivered here and slept would stay false.
          co_await rt::sleep(1ms);
          slept = true;
        }(got_cancelled, then_slept));
    co_await yield_a_few();
    raw.cancel();
    wrapped.cancel();
    std::vector<rt::Task> both{raw, wrapped};
    EXPECT_TRUE(co_await rt::wait_all_done(both, kLong));
    EXPECT_TRUE(raw.cancelled());
    EXPECT_TRUE(got_cancelled);
    EXPECT_TRUE(then_slept);
    EXPECT_FALSE(wrapped.cancelled());
  }());
}

TEST(RtCancel, RequestDuringUncancellableAwaitIsDeliveredAtTheNextAwait) {
  rt::run_until_complete([]() -> awaitable<void> {
    std::string where;
    auto t = rt::spawn(
        [](std::string& w) -> awaitable<void> {
          // A plain post has no cancellation handler: the request waits.
          co_await asio::post(rt::io(), asio::use_awaitable);
          // Reaching this line shows that the post completed normally although the cancel had
          // already been requested.
          w = "after post";
          try {
            co_await rt::sleep(kLong);
          } catch (const rt::Cancelled&) {
            w += ", cancelled at sleep";
            throw;
          }
        }(where));
    // One turn only: the task's start is queued ahead of this post, so the task runs up to its own
    // post before the test resumes and cancels. With more turns it could already be in the sleep,
    // and the test would no longer cover a request made during the post.
    co_await yield_a_few(1);  // the task starts and suspends on the post
    t.cancel();
    EXPECT_TRUE(co_await rt::wait_done(t, kLong));
    EXPECT_EQ(where, "after post, cancelled at sleep");
    EXPECT_TRUE(t.cancelled());
  }());
}

TEST(RtCancel, PendingRequestAtReturnEndsTheTaskCancelled) {
  rt::run_until_complete([]() -> awaitable<void> {
    auto t = rt::spawn([]() -> awaitable<void> {
      // No other await follows, so the request has no place to be thrown. The body runs to its
      // end, and the task still has to count as cancelled.
      co_await asio::post(rt::io(), asio::use_awaitable);
    }());
    co_await yield_a_few(1);
    t.cancel();
    co_await rt::wait_done(t, kLong);
    EXPECT_TRUE(t.cancelled());
  }());
}

TEST(RtWait, BoundedWaitReturnsFalseAndLeavesAStubbornTaskRunning) {
  rt::run_until_complete([]() -> awaitable<void> {
    rt::Event release;
    int cancels_seen = 0;
    auto stubborn = rt::spawn(
        [](rt::Event& r, int& seen) -> awaitable<void> {
          // Only the event ends this loop. Each Cancelled is counted and the wait starts again,
          // which works because a delivered request is used up.
          for (;;) {
            try {
              co_await r.wait();
              co_return;
            } catch (const rt::Cancelled&) {
              ++seen;  // ignores cancellation
            }
          }
        }(release, cancels_seen));
    co_await yield_a_few();
    stubborn.cancel();
    // When the bound runs out the waiter gets false and the task is left alone. The count of 1
    // checked below confirms that neither timed-out wait sent a cancel of its own.
    EXPECT_FALSE(co_await rt::wait_done(stubborn, 50ms));
    std::vector<rt::Task> just_it{stubborn};
    EXPECT_FALSE(co_await rt::wait_all_done(just_it, 50ms));
    EXPECT_FALSE(stubborn.done());
    EXPECT_EQ(cancels_seen, 1);
    // The task holds references to release and cancels_seen, so it has to be let go and waited for
    // before these locals disappear.
    release.set();
    EXPECT_TRUE(co_await rt::wait_done(stubborn, kLong));
    EXPECT_FALSE(stubborn.cancelled());
  }());
}

TEST(RtWait, TwoWaitersOnOneTaskAreIndependent) {
  rt::run_until_complete([]() -> awaitable<void> {
    rt::Event release;
    auto target = rt::spawn([](rt::Event& r) -> awaitable<void> { co_await r.wait(); }(release));
    bool second_saw_done = false;
    // The waiters take the handle by value, so each holds its own handle to the target while it
    // waits.
    auto waiter1 = rt::spawn([](rt::Task t) -> awaitable<void> { co_await rt::join(t); }(target));
    auto waiter2 = rt::spawn(
        [](rt::Task t, bool& saw) -> awaitable<void> {
          co_await rt::join(t);
          saw = t.done();
        }(target, second_saw_done));
    co_await yield_a_few();
    // Both waiters are suspended in join by now, so the cancel has to remove just one of two
    // registered waits.
    waiter1.cancel();  // cancelling one waiter touches neither the task nor the other waiter
    co_await rt::wait_done(waiter1, kLong);
    EXPECT_TRUE(waiter1.cancelled());
    EXPECT_FALSE(target.done());
    EXPECT_FALSE(waiter2.done());
    release.set();
    co_await rt::join(waiter2);
    EXPECT_TRUE(second_saw_done);
    EXPECT_FALSE(target.cancelled());
  }());
}

TEST(RtWait, WaitDoneReturnsTrueForFinishedAndEmptyTasks) {
  rt::run_until_complete([]() -> awaitable<void> {
    auto t = rt::spawn([]() -> awaitable<void> { co_await rt::sleep(1ms); }());
    EXPECT_TRUE(co_await rt::wait_done(t, kLong));
    // A zero bound works as a poll: a finished task gives true without any time to wait, and an
    // empty handle on the next line counts as finished.
    EXPECT_TRUE(co_await rt::wait_done(t, 0ms));
    EXPECT_TRUE(co_await rt::wait_done(rt::Task{}, 0ms));
    std::vector<rt::Task> set{t, rt::spawn([]() -> awaitable<void> { co_return; }())};
    EXPECT_TRUE(co_await rt::wait_all_done(set, kLong));
  }());
}

TEST(RtWait, ShieldKeepsTheOperationRunningWhenTheWaiterIsCancelled) {
  rt::run_until_complete([]() -> awaitable<void> {
    rt::Event release;
    bool finished = false;
    auto waiter = rt::spawn(
        [](rt::Event& r, bool& f) -> awaitable<void> {
          // The shielded operation outlives the waiter, so whatever it refers to must outlive it
          // as well. Here r and f refer to locals of the test coroutine, not of the waiter.
          int v = co_await rt::shield([](rt::Event& r2, bool& f2) -> awaitable<int> {
            co_await r2.wait();
            f2 = true;
            co_return 7;
          }(r, f));
          EXPECT_EQ(v, 7);
        }(release, finished));
    co_await yield_a_few();
    waiter.cancel();
    co_await rt::wait_done(waiter, kLong);
    EXPECT_TRUE(waiter.cancelled());
    EXPECT_FALSE(finished);
    release.set();
    // The test has no handle on the shielded operation that it could join, so it gives the loop
    // some time to finish it before looking at the flag.
    co_await rt::sleep(5ms);
    co_await yield_a_few();
    EXPECT_TRUE(finished);
  }());
}

TEST(RtBlocking, ResultAndExceptionComeBackOnTheLoop) {
  rt::run_until_complete([]() -> awaitable<void> {
    auto loop_thread = std::this_thread::get_id();
    // The callable runs on another thread, and the awaiting coroutine continues on the loop thread
    // with its result. Code after the co_await may therefore use loop-only state again.
    int v = co_await rt::run_blocking([loop_thread] {
      EXPECT_NE(std::this_thread::get_id(), loop_thread);
      return 42;
    });
    EXPECT_EQ(v, 42);
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);
    co_await rt::run_blocking([] {});
    // An exception thrown on the worker thread is carried over and rethrown at the co_await, with
    // its type kept.
    EXPECT_THROW(co_await rt::run_blocking([]() -> int { throw std::runtime_error("w"); }),
                 std::runtime_error);
  }());
}

using Flag = std::shared_ptr<std::atomic<bool>>;

// Where the worker's result was released: not yet, on the loop, or elsewhere.
enum class Dropped { NotYet, OnTheLoop, Elsewhere };

TEST(RtBlocking, CancelledAwaiterResumesAtOnceAndTheLateResultIsDropped) {
  // The flags are shared and atomic because the worker thread reads and writes them, and it keeps
  // running after the task that awaited it has ended. References into that task's frame would
  // dangle.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto worker_started = std::make_shared<std::atomic<bool>>(false);
  auto worker_done = std::make_shared<std::atomic<bool>>(false);
  auto dropped = std::make_shared<std::atomic<Dropped>>(Dropped::NotYet);
  rt::run_until_complete([](Flag gate, Flag worker_started, Flag worker_done,
                            std::shared_ptr<std::atomic<Dropped>> dropped) -> awaitable<void> {
    const auto loop_thread = std::this_thread::get_id();
    bool got_value = false;
    auto t = rt::spawn(
        [](Flag g, Flag ws, Flag wd, std::shared_ptr<std::atomic<Dropped>> dr, std::thread::id loop,
           bool& got) -> awaitable<void> {
          // Named, not a temporary inside co_await: see the note in rt.hpp.
          auto work = [g, ws, wd, dr, loop] {
            // Set before blocking on the gate, so the test can cancel at a moment when the worker
            // is known to be running and not merely queued.
            ws->store(true);
            while (!g->load()) std::this_thread::sleep_for(1ms);
            // The result tells where its last owner lets it go.
            auto result = std::shared_ptr<std::string>(new std::string(1000, 'x'), [dr, loop](std::string* p) {
              delete p;
              // The deleter runs on whichever thread drops the last reference, so comparing thread
              // ids there shows where the result was released.
              dr->store(std::this_thread::get_id() == loop ? Dropped::OnTheLoop : Dropped::Elsewhere);
            });
            wd->store(true);
            return result;
          };
          auto s = co_await rt::run_blocking(std::move(work));
          got = true;
        }(gate, worker_started, worker_done, dropped, loop_thread, got_value));
    // Cancelled while the worker runs.
    EXPECT_TRUE(co_await zembra::testkit::co_wait_until([worker_started] { return worker_started->load(); }, kLong, 1ms));
    t.cancel();
    // The worker is still blocked, yet the awaiter has ended.
    EXPECT_TRUE(co_await rt::wait_done(t, kLong));
    EXPECT_TRUE(t.cancelled());
    // The gate is still closed, so the worker cannot have finished. The task's end above therefore
    // did not wait for it.
    EXPECT_FALSE(worker_done->load());
    gate->store(true);
    // The late result reaches the loop and is dropped there.
    EXPECT_TRUE(co_await zembra::testkit::co_wait_until([dropped] { return dropped->load() != Dropped::NotYet; }, kLong, 1ms));
    // A result freed on the worker thread would be a problem for types that may only be touched on
    // the loop, so the place of release is part of the contract.
    EXPECT_EQ(dropped->load(), Dropped::OnTheLoop);
    EXPECT_TRUE(worker_done->load());
    EXPECT_FALSE(got_value);
  }(gate, worker_started, worker_done, dropped));
}

TEST(RtBlocking, PostToLoopFromAForeignThread) {
  rt::run_until_complete([]() -> awaitable<void> {
    rt::Event ev;
    std::thread::id ran_on;
    std::thread th([&] {
      // The event is set inside the posted function, so it is touched on the loop thread only.
      // ran_on is written before set(), so it has its value when the wait returns.
      rt::post_to_loop([&] {
        ran_on = std::this_thread::get_id();
        ev.set();
      });
    });
    co_await ev.wait();
    // This blocks the loop, but only briefly: the thread has nothing left to do after posting.
    // Leaving it out would destroy a joinable std::thread, which calls std::terminate.
    th.join();
    EXPECT_EQ(ran_on, std::this_thread::get_id());
  }());
}

TEST(RtInputFuture, SetCancelDoneAndIdentity) {
  rt::run_until_complete([]() -> awaitable<void> {
    auto f = rt::make_input_future();
    auto g = rt::make_input_future();
    // Futures are told apart by pointer, so two fresh ones differ although their state is the
    // same.
    EXPECT_NE(f, g);
    EXPECT_FALSE(f->done());
    auto reader = rt::spawn([](rt::InputFuturePtr fut) -> awaitable<void> {
      EXPECT_EQ(co_await fut->wait(), "hello");
    }(f));
    co_await yield_a_few();
    f->set_result("hello");
    // The first outcome wins. The later result and the later cancel change nothing, so the reader
    // and any later wait see "hello".
    f->set_result("ignored");  // no-op when done
    f->cancel();               // no-op when done
    co_await rt::join(reader);
    EXPECT_TRUE(f->done());
    EXPECT_FALSE(f->cancelled());
    EXPECT_EQ(co_await f->wait(), "hello");  // already done: returns at once

    g->cancel();
    // The same rule the other way round: after a cancel a late result is dropped, so result()
    // stays empty and wait() throws.
    g->set_result("late");
    EXPECT_TRUE(g->cancelled());
    EXPECT_FALSE(g->result().has_value());
    bool cancelled = false;
    try {
      co_await g->wait();
    } catch (const rt::Cancelled&) {
      cancelled = true;
    }
    EXPECT_TRUE(cancelled);
  }());
}

TEST(RtInputFuture, WaitEndsOnTheFutureCancelAndOnTheWaitersCancel) {
  rt::run_until_complete([]() -> awaitable<void> {
    auto f = rt::make_input_future();
    auto waiter = rt::spawn([](rt::InputFuturePtr fut) -> awaitable<void> {
      co_await fut->wait();
    }(f));
    co_await yield_a_few();
    // Nobody cancels the waiter itself. The future's cancel makes wait() throw rt::Cancelled
    // inside it, and since the body does not catch that, the task ends as cancelled too.
    f->cancel();
    co_await rt::wait_done(waiter, kLong);
    EXPECT_TRUE(waiter.cancelled());

    // The waiting task is cancelled; the future itself stays pending.
    auto g = rt::make_input_future();
    auto waiter2 = rt::spawn([](rt::InputFuturePtr fut) -> awaitable<void> {
      co_await fut->wait();
    }(g));
    co_await yield_a_few();
    waiter2.cancel();
    co_await rt::wait_done(waiter2, kLong);
    EXPECT_TRUE(waiter2.cancelled());
    EXPECT_FALSE(g->done());
    // The abandoned wait must leave nothing behind in the future: it still accepts a result and
    // hands it to the next wait.
    g->set_result("still usable");
    EXPECT_EQ(co_await g->wait(), "still usable");
  }());
}

TEST(RtMutex, WaitersGetTheLockInArrivalOrderAndCancelledOnesDropOut) {
  rt::run_until_complete([]() -> awaitable<void> {
    rt::AsyncMutex m;
    std::vector<int> order;
    // Holding the lock first forces all four tasks to queue up, so the order they get it in is
    // decided by the mutex alone.
    auto holder = co_await m.lock();
    EXPECT_TRUE(m.locked());
    EXPECT_FALSE(m.try_lock().has_value());
    std::vector<rt::Task> tasks;
    for (int i = 0; i < 4; ++i)
      tasks.push_back(rt::spawn(
          [](rt::AsyncMutex& mu, std::vector<int>& o, int id) -> awaitable<void> {
            auto g = co_await mu.lock();
            o.push_back(id);
            // Sleeping while the guard is held gives the others turns on the loop, so a mutex that
            // let two in at once or skipped the queue could show up in the order.
            co_await rt::sleep(1ms);
          }(m, order, i)));
    co_await yield_a_few();
    // Tasks 0 to 3 are queued in that order. Taking out 1 must not break the chain from 0 to 2,
    // which gives {0, 2, 3} once the holder unlocks.
    tasks[1].cancel();  // cancellable while waiting
    co_await rt::wait_done(tasks[1], kLong);
    EXPECT_TRUE(tasks[1].cancelled());
    holder.unlock();
    EXPECT_TRUE(co_await rt::wait_all_done(tasks, kLong));
    EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
    EXPECT_FALSE(m.locked());
    {
      auto g = m.try_lock();
      EXPECT_TRUE(g && g->owns_lock());
    }
    EXPECT_FALSE(m.locked());
  }());
}

TEST(RtPrimitives, EventQueueAndSemaphore) {
  rt::run_until_complete([]() -> awaitable<void> {
    // Event: every waiter wakes; a set event lets waits pass until cleared.
    rt::Event ev;
    int woke = 0;
    auto a = rt::spawn([](rt::Event& e, int& w) -> awaitable<void> { co_await e.wait(); ++w; }(ev, woke));
    auto b = rt::spawn([](rt::Event& e, int& w) -> awaitable<void> { co_await e.wait(); ++w; }(ev, woke));
    co_await yield_a_few();
    ev.set();
    std::vector<rt::Task> ab{a, b};
    co_await rt::wait_all_done(ab, kLong);
    EXPECT_EQ(woke, 2);
    // set() stays in force after waking its waiters, so this wait passes at once. Only clear()
    // makes later waits block again.
    co_await ev.wait();
    ev.clear();
    EXPECT_FALSE(ev.is_set());

    // Queue: FIFO, pop waits, pop is cancellable without losing an item.
    rt::Queue<std::string> q;
    q.push("one");
    q.push("two");
    EXPECT_EQ(co_await q.pop(), "one");
    EXPECT_EQ(q.try_pop(), "two");
    EXPECT_FALSE(q.try_pop().has_value());
    // This pop is spawned first and so waits at the head of the line. After its cancel, "three"
    // must go to the second pop; handed to the dead waiter, the item would be lost and join(pop)
    // would never return.
    auto cancelled_pop = rt::spawn([](rt::Queue<std::string>& qq) -> awaitable<void> {
      co_await qq.pop();
    }(q));
    std::string got;
    auto pop = rt::spawn([](rt::Queue<std::string>& qq, std::string& g) -> awaitable<void> {
      g = co_await qq.pop();
    }(q, got));
    co_await yield_a_few();
    cancelled_pop.cancel();
    co_await rt::wait_done(cancelled_pop, kLong);
    q.push("three");
    co_await rt::join(pop);
    EXPECT_EQ(got, "three");
    EXPECT_TRUE(q.empty());

    // Semaphore: at most N holders; waiters are served as units come back.
    rt::Semaphore sem(2);
    int inside = 0, peak = 0;
    std::vector<rt::Task> workers;
    for (int i = 0; i < 5; ++i)
      workers.push_back(rt::spawn([](rt::Semaphore& s, int& in, int& pk) -> awaitable<void> {
        co_await s.acquire();
        // Plain ints are enough, since the workers run on the loop thread and switch only at a
        // co_await. With 2 units the first two workers raise the count to 1 and then 2, and the
        // third gets in only after one has left, so the peak is 2 of 5.
        pk = std::max(pk, ++in);
        co_await rt::sleep(2ms);
        --in;
        s.release();
      }(sem, inside, peak)));
    EXPECT_TRUE(co_await rt::wait_all_done(workers, kLong));
    EXPECT_EQ(peak, 2);
    // Each acquire was matched by a release, so both units are back.
    EXPECT_EQ(sem.available(), 2u);
  }());
}

TEST(RtLoop, RunUntilCompleteReturnsValuesRethrowsAndCanBeRepeated) {
  EXPECT_EQ(rt::run_until_complete([]() -> awaitable<int> { co_return 5; }()), 5);
  EXPECT_THROW(rt::run_until_complete([]() -> awaitable<void> {
                 co_await rt::sleep(1ms);
                 throw std::logic_error("x");
               }()),
               std::logic_error);
  // After the loop was stopped from inside, the next run still works.
  EXPECT_ANY_THROW(rt::run_until_complete([]() -> awaitable<void> {
    // With the loop stopped the sleep can no longer complete. run_until_complete has to throw
    // instead of hanging or returning as if the coroutine had finished.
    rt::io().stop();
    co_await rt::sleep(1ms);
  }()));
  // A stopped asio loop does not run again until it is restarted, so getting "again" after a sleep
  // shows that each run begins with a usable loop.
  EXPECT_EQ(rt::run_until_complete([]() -> awaitable<std::string> {
              co_await rt::sleep(1ms);
              co_return "again";
            }()),
            "again");
  EXPECT_EQ(rt::from_seconds(1.5), std::chrono::milliseconds(1500));
  // Negative seconds are clamped to zero rather than turned into a negative duration.
  EXPECT_EQ(rt::from_seconds(-1), rt::Duration::zero());
}

}  // namespace
