// LoopPool: the event loops of the server process, which loop a new local
// listener accepts on, and where a connection it accepts lives.
//
// Two forms. The server's: `LoopPool(n)` owns n io_contexts (at least 2),
// each run by exactly one thread (concurrency hint 1) from Start to Stop.
// Loop 0 is the home loop: the API, the router's own work, watches and
// monitors run there. Every local listener (a device port, the usbmux
// endpoint) is given one of loops 1..n-1 to accept on; each connection it
// accepts is given a loop of its own, every loop in turn (the home loop
// too), and lives there for its whole life (dial, handshake, relay), so no
// completion crosses threads and it needs no strand, and several devices,
// or one busy one, use every core. A relay lets the other work of its loop
// run after every 256 KiB it moves, so the API stays prompt beside bulk
// transfers. A test's: `LoopPool(ioc)` wraps one io_context that the caller
// runs, perhaps with several threads, so every connection then gets a
// strand of its own.
//
// Each loop has the state its connections share as services of its own
// (the owner check's look-up), made with the pool, so nothing on a hot path
// is one lock for the whole process.
//
// Threads: listenerLoop(), connectionExecutor() and home() are safe from any
// thread.
// Start, Stop and Join are called by the owner (Stop from any thread).
// Shutdown destroys every pending handler and coroutine frame of every loop
// before any loop's services go: a frame on one loop may hold a socket or a
// strand of another, and must not outlive that loop's services.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace zel::net {

namespace asio = boost::asio;

class LoopPool {
 public:
  // n loops of the pool's own; fewer than 2 become 2. 0 asks for one per
  // hardware thread.
  explicit LoopPool(int n);
  // One loop that the caller owns and runs.
  explicit LoopPool(asio::io_context& only);
  ~LoopPool();
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  // The loop of the API and the router.
  asio::io_context& home() { return *loops_.front(); }

  // The loop a new listener accepts on: round robin over loops 1..n-1.
  // Round robin rather than the least busy: the pick is one atomic
  // increment with no count that every connection's end would have to
  // update from its own thread, and a count of connections says little of
  // the bytes they move anyway. In the one-loop form: that loop.
  asio::io_context& listenerLoop();

  // The executor a newly accepted connection lives on: every loop in turn,
  // round robin, for the reason above. In the one-loop form: a new strand
  // of that loop.
  asio::any_io_executor connectionExecutor();

  // Runs loops 1..n-1 on threads of their own; the caller runs home() (or
  // calls RunHome). Does nothing in the one-loop form.
  void Start();
  // Runs the home loop on the calling thread until Stop.
  void RunHome();
  // Stops every loop; whatever waits on them is abandoned. Safe from any
  // thread, more than once.
  void Stop();
  // Joins the threads Start made.
  void Join();
  // See the header comment: after Join, before anything the frames refer
  // to goes.
  void Shutdown();

 private:
  // What every connection of a loop uses, made with the loop: the owner
  // check's look-up (net/peer_user.h).
  void openLoopState();

  struct Loop;
  std::vector<std::unique_ptr<Loop>> owned_;
  std::vector<asio::io_context*> loops_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};      // listeners
  std::atomic<std::size_t> nextConn_{0};  // connections
  const bool shared_;                     // one-loop form: the caller's io_context, any threads
};

}  // namespace zel::net
