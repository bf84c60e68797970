// The listener's state shared by its units: the runtime, the server with
// its connections, and the entry point of a connection for each stream
// type. Private to the units of http/internal, which alone see Beast.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "http/internal/address_slots.h"
#include "http/internal/adopt_socket.h"
#include "http/internal/blocking_pool.h"
#include "http/internal/http_date.h"
#include "http/server.h"
#include "util/client_address.h"
#include "zqlog/logger.h"

namespace halyard::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using SteadyClock = std::chrono::steady_clock;
using beast::error_code;

class Runtime {
 public:
  Runtime(int ioThreads, int maxBlocking)
      : pool_(std::make_unique<internal::BlockingPool>(std::min(cpus(), std::max(maxBlocking, 1)), maxBlocking)),
        uploadBound_(std::max(1, maxBlocking / 4)) {
    const int n = ioThreads > 0 ? ioThreads : cpus();
    for (int i = 0; i < n; i++) contexts_.push_back(std::make_unique<IOContext>());
    for (auto& c : contexts_) {
      threads_.emplace_back([ctx = c.get()] {
        // Named, so that a trace or a profile tells them from the pool's.
        ::pthread_setname_np(::pthread_self(), "halyard-io");
        current_ = ctx;
        runLogged(ctx->ioc);
      });
    }
  }
  ~Runtime() {
    // Handlers still running wait on I/O: they finish while the I/O threads
    // still run.
    pool_.reset();
    for (auto& c : contexts_) {
      c->work.reset();
      c->ioc.stop();
    }
    for (auto& t : threads_) t.join();
  }
  // Where acceptors live.
  asio::io_context& ioc() { return contexts_.front()->ioc; }
  // Where the next connection lives. Each I/O thread runs a context of its
  // own: a connection's handlers then never wake another I/O thread to run
  // them, which costs more than the handlers themselves. A context takes
  // kPacked connections before the next one gets any, then the one with
  // fewest takes the next: a light load keeps a few threads busy instead
  // of waking every idle one (and its CPU) for each request. A proxied
  // connection costs its thread little (it mostly waits on the worker),
  // and each further busy thread on the CPUs the content processes share
  // takes their CPU in more, shorter turns: measured on two CPUs with one
  // worker, 32 such connections on one thread left the worker its CPU
  // (busy 0.99 against 0.91) and served 13% more than on two. Each
  // connection taken is given back by Closed.
  asio::io_context& next() {
    IOContext* pick = nullptr;
    for (auto& c : contexts_) {
      const int n = c->conns.load(std::memory_order_relaxed);
      if (n < kPacked) {
        pick = c.get();
        break;
      }
      if (!pick || n < pick->conns.load(std::memory_order_relaxed)) pick = c.get();
    }
    pick->conns.fetch_add(1, std::memory_order_relaxed);
    return pick->ioc;
  }
  // Where a plain connection between requests moves, or null to stay;
  // called on its own I/O thread. Connections are placed as they are
  // accepted, before any load shows: 32 opened at once all land on one
  // thread, which answers that cost it CPU alone (files) keep fully busy
  // while the others idle. So a thread busy for nearly all of its last
  // sample hands a few connections a sample to the busiest thread that is
  // under four fifths busy and holds fewer; a thread that mostly waits (on
  // workers) keeps its connections packed. Filling one helper before the
  // next keeps the load on as few threads as it needs: a thread holding a
  // few connections sleeps and wakes for each event alone (handed to the
  // least busy instead, 32 proxied connections on a many-core server
  // spread over five to seven threads). The connection taken is counted
  // on the new context at once.
  asio::io_context* Rebalance() {
    IOContext* here = current_;
    if (here == nullptr || contexts_.size() < 2) return nullptr;
    const int64_t now = SteadyClock::now().time_since_epoch().count();
    if (now - here->sampledAt.load(std::memory_order_relaxed) >= kSample) sample(*here, now);
    if (here->moves == 0) return nullptr;
    const int mine = here->conns.load(std::memory_order_relaxed);
    IOContext* to = nullptr;
    int toBusy = -1;
    for (auto& c : contexts_) {
      if (c.get() == here || c->conns.load(std::memory_order_relaxed) + 1 >= mine) continue;
      // No sample lately: none of its connections came between requests.
      const bool fresh = now - c->sampledAt.load(std::memory_order_relaxed) < 2 * kSample;
      const int busy = fresh ? c->busy.load(std::memory_order_relaxed) : 0;
      if (busy < kIdleBelow && busy > toBusy) {
        to = c.get();
        toBusy = busy;
      }
    }
    if (to == nullptr) return nullptr;
    here->moves--;
    to->conns.fetch_add(1, std::memory_order_relaxed);
    return &to->ioc;
  }
  void Closed(const asio::io_context& ioc) {
    for (auto& c : contexts_) {
      if (&c->ioc == &ioc) c->conns.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  internal::BlockingPool& pool() { return *pool_; }

  // Handlers reading a streamed request body (an upload) hold at most a
  // quarter of the pool's bound: slow uploads can never take every thread.
  // resume runs once a slot is the caller's, at once or when one is
  // released; a waiting upload holds no thread.
  void AcquireUpload(std::move_only_function<void()> resume) {
    std::unique_lock lock(uploadMu_);
    if (uploads_ < uploadBound_) {
      uploads_++;
      lock.unlock();
      resume();
      return;
    }
    uploadWaiters_.push_back(std::move(resume));
  }
  void ReleaseUpload() {
    std::move_only_function<void()> next;
    {
      std::lock_guard lock(uploadMu_);
      if (uploadWaiters_.empty()) {
        uploads_--;
        return;
      }
      // The slot passes to the first waiter.
      next = std::move(uploadWaiters_.front());
      uploadWaiters_.pop_front();
    }
    next();
  }

 private:
  // A completion handler that throws leaves run() on its I/O thread; the
  // thread logs it and runs on, so that no fault of one exchange ends the
  // process.
  static void runLogged(asio::io_context& ioc) {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        zqlog::Errorf("http: an I/O handler failed: %s", e.what());
      } catch (...) {
        zqlog::Errorf("http: an I/O handler failed by an unknown exception");
      }
    }
  }
  // The CPUs this process may run on: a server pinned to two cores gets
  // two I/O threads, not one per core of the machine.
  static int cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
      int n = CPU_COUNT(&set);
      if (n > 0) return n;
    }
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
  }
  struct IOContext {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    std::atomic<int> conns{0};  // connections placed here and not yet closed
    // The thread's busy share of its last sample in thousandths, and when
    // that ended (steady clock ticks); written by the thread alone.
    std::atomic<int> busy{0};
    std::atomic<int64_t> sampledAt{0};
    int64_t cpuAt = 0;  // the thread's CPU time then, in ns
    int64_t processAt = 0;  // the whole process's
    int moves = 0;      // connections it may still hand on in this sample
  };
  // The thread's own context; null off the I/O threads.
  static inline thread_local IOContext* current_ = nullptr;
  static int64_t cpuNanos(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
  void sample(IOContext& c, int64_t now) {
    const int64_t cpu = cpuNanos(CLOCK_THREAD_CPUTIME_ID);
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           SteadyClock::duration(now - c.sampledAt.load(std::memory_order_relaxed)))
                           .count();
    const int busy = c.cpuAt > 0 && ns > 0 ? static_cast<int>((cpu - c.cpuAt) * 1000 / ns) : 0;
    c.cpuAt = cpu;
    c.busy.store(busy, std::memory_order_relaxed);
    c.sampledAt.store(now, std::memory_order_relaxed);
    // A process that already keeps all but half of its CPUs busy (handlers
    // on the pool, say) gains no CPU by a second busy I/O thread, only
    // more switches between the threads it has: on two CPUs with the pool
    // serving files, a move made a request cost a fifth more.
    const int64_t process = cpuNanos(CLOCK_PROCESS_CPUTIME_ID);
    const bool spare = c.processAt > 0 && ns > 0 && (process - c.processAt) * 2 < (2 * cpus_ - 1) * ns;
    c.processAt = process;
    c.moves = busy >= kBusyAbove && spare ? std::max(1, c.conns.load(std::memory_order_relaxed) / 8) : 0;
  }
  static constexpr int kPacked = 32;
  static constexpr int64_t kSample =
      std::chrono::duration_cast<SteadyClock::duration>(std::chrono::milliseconds(50)).count();
  // Busy shares in thousandths. A thread of file answers ran at 0.97-1.0;
  // one proxying 32 connections to an app that was their limit stayed
  // under 0.9, and keeps them.
  static constexpr int kBusyAbove = 950;
  static constexpr int kIdleBelow = 800;
  const int cpus_ = cpus();
  std::vector<std::unique_ptr<IOContext>> contexts_;
  std::unique_ptr<internal::BlockingPool> pool_;
  std::vector<std::thread> threads_;
  const int uploadBound_;
  std::mutex uploadMu_;
  int uploads_ = 0;
  // After contexts_: the waiting coroutines go before their contexts.
  std::deque<std::move_only_function<void()>> uploadWaiters_;
};

namespace internal {

Error ioError(const error_code& ec);
// A coroutine that ended by an exception is logged, never rethrown on an
// I/O thread.
void logException(std::exception_ptr e, const std::string& what);
bool bodyAllowed(int status);

// What the listener knows about one connection, for the drain.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
  // Between requests (or before the first) as last seen from any thread.
  virtual bool Idle() const = 0;
  // When its unfinished head began, as last seen from any thread (see
  // ReserveView); closes it if that head is still unfinished.
  virtual int64_t HeadSince() const = 0;
  virtual void CloseIfHeadSince(int64_t since) = 0;
  // When the body it waits for falls behind its minimum rate (see
  // ReserveView); closes it if that wait is still the same.
  virtual int64_t BodyDue() const = 0;
  virtual void CloseIfBodyDue(int64_t due) = 0;
  // The connection's place under its address's cap, held while it lives.
  AddressSlot slot;
};

// The context under an executor: connections are always placed on one of
// the runtime's I/O contexts.
inline asio::io_context::executor_type ioContextOf(const asio::any_io_executor& ex) {
  return *ex.target<asio::io_context::executor_type>();
}

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(std::shared_ptr<Runtime> rt, Handler handler, Limits limits, std::string address, std::string socketPath)
      : rt_(rt.get()), handler_(std::move(handler)), limits_(limits), address_(std::move(address)),
        socketPath_(std::move(socketPath)) {
    if (limits_.maxConnectionsPerAddress > 0) {
      slots_ = std::make_shared<AddressSlots>(limits_.maxConnectionsPerAddress, limits_.maxConnections);
    }
  }

  // A slot for a connection from peer: an empty one without a cap, none
  // when peer holds the cap already or takes more than its share of the
  // reserve (each logged once per run of refusals). A front proxy carries
  // the connections of many clients: it has no cap and no share. A
  // connection let into the reserve, or refused with it full, makes room
  // (see makeRoom).
  std::optional<AddressSlot> TakeSlot(const asio::ip::address& peer) {
    if (!slots_) return AddressSlot();
    const bool shared = util::AnyFrontProxy() && util::IsFrontProxy(peer.to_string());
    AddressSlots::Taken t = slots_->Take(peer, shared);
    if (t.firstRefusal) {
      zqlog::Warnf("http: %s holds %d connections to %s, the most one address may; more are refused until some close",
                   peer.to_string(), static_cast<int64_t>(slots_->Cap()), address_);
    }
    if (t.firstReserveRefusal) {
      zqlog::Warnf("http: %s holds %d connections, where its reserve begins; new ones from sources holding at least "
                   "the average share are refused, and unfinished heads and bodies behind their rate, or idle ones of "
                   "the largest source, closed until some close",
                   address_, static_cast<int64_t>(slots_->Total()));
    }
    const size_t closing = t.evict ? makeRoom(*t.evict, t.fullBelowShare) : 0;
    if (t.fullBelowShare && closing > 0) return slots_->TakePastFull(peer);
    return std::move(t.slot);
  }

  const std::string& Address() const override { return address_; }
  int OpenConnections() const override {
    std::lock_guard lock(mu_);
    return static_cast<int>(conns_.size());
  }

  Status Shutdown(SteadyClock::time_point deadline) override {
    std::vector<std::shared_ptr<ConnBase>> conns;
    {
      std::lock_guard lock(mu_);
      draining_.store(true, std::memory_order_release);
      conns.assign(conns_.begin(), conns_.end());
    }
    if (stopAccepting_) stopAccepting_();
    for (auto& c : conns) c->CloseIfIdle();
    Status result = Ok();
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [this] { return conns_.empty() && !accepting_; })) {
      result = Unexpected(ErrDeadlineExceeded);
      conns.assign(conns_.begin(), conns_.end());
      lock.unlock();
      for (auto& c : conns) c->ForceClose();
      lock.lock();
      // A handler stuck in blocking work keeps its connection; give up on it.
      cv_.wait_for(lock, std::chrono::seconds(5), [this] { return conns_.empty() && !accepting_; });
    }
    lock.unlock();
    // The socket file goes with the server; only a socket is ever removed.
    struct stat st{};
    if (!socketPath_.empty() && ::lstat(socketPath_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      ::unlink(socketPath_.c_str());
    }
    return result;
  }

  // Closes a batch of the reserve's victims (ReserveVictims; largest: the
  // source holding most), each on its own thread; how many. With the
  // reserve full a head or a body goes however young: a kept connection
  // would go instead. A scan of the list, made only while the reserve is in
  // use.
  size_t makeRoom(const AddressSlot::Key& largest, bool full) {
    constexpr size_t kBatch = 16;
    const auto now = SteadyClock::now();
    const int64_t headsBefore = full ? std::numeric_limits<int64_t>::max()
                                     : (now - limits_.headGrace).time_since_epoch().count();
    const int64_t bodiesBefore = full ? std::numeric_limits<int64_t>::max() : now.time_since_epoch().count();
    std::lock_guard lock(mu_);
    std::vector<ConnBase*> list;
    std::vector<ReserveView> views;
    list.reserve(conns_.size());
    views.reserve(conns_.size());
    for (const auto& c : conns_) {
      list.push_back(c.get());
      views.push_back(ReserveView{c->HeadSince(), c->Idle(), c->slot.Of(largest), c->BodyDue()});
    }
    const std::vector<size_t> victims = ReserveVictims(views, headsBefore, bodiesBefore, kBatch);
    for (const size_t i : victims) {
      if (views[i].headSince != 0) {
        list[i]->CloseIfHeadSince(views[i].headSince);
      } else if (views[i].bodyDue != 0) {
        list[i]->CloseIfBodyDue(views[i].bodyDue);
      } else {
        list[i]->CloseIfIdle();
      }
    }
    return victims.size();
  }

  // Read without the lock: every connection asks after each request, from
  // every I/O thread, and the lock's line would move between their cores.
  // Set under the lock, so that Add never lets a connection in after the
  // drain took its list.
  bool Draining() const { return draining_.load(std::memory_order_acquire); }
  // False once draining: the connection is then closed at once.
  bool Add(const std::shared_ptr<ConnBase>& c) {
    std::lock_guard lock(mu_);
    if (draining_.load(std::memory_order_relaxed)) return false;
    conns_.insert(c);
    return true;
  }
  void Remove(const std::shared_ptr<ConnBase>& c) {
    std::lock_guard lock(mu_);
    conns_.erase(c);
    cv_.notify_all();
  }
  void AcceptLoopEnded() {
    std::lock_guard lock(mu_);
    accepting_ = false;
    cv_.notify_all();
  }

  // wrap(server, socket, peer, slot) starts each accepted connection; proto
  // is the listener's protocol.
  template <class Acceptor, class Wrap>
  void StartAccepting(std::shared_ptr<Acceptor> acceptor, typename Acceptor::protocol_type proto, Wrap wrap) {
    auto self = shared_from_this();
    stopAccepting_ = [acceptor] {
      asio::post(acceptor->get_executor(), [acceptor] {
        error_code ec;
        acceptor->close(ec);
      });
    };
    asio::co_spawn(acceptor->get_executor(), acceptLoop(self, acceptor, proto, wrap), [self](std::exception_ptr e) {
      logException(e, "accept loop of " + self->address_);
      self->AcceptLoopEnded();
    });
  }

  // Waits for the listener to be readable, then accepts one connection with
  // its peer's address and the non-blocking flag in the one call (no
  // getpeername, no ioctl per connection). The wait re-arms the listener in
  // the reactor, which reports it again at once while more are waiting: a
  // connection costs the accept and that re-arming, never a try that finds
  // the backlog empty. A connection over its address's cap is closed before
  // it joins the reactor, and the next is accepted without a wait, up to
  // kRefusedRun of them or until the backlog is empty: under a flood from
  // a few sources each refusal then costs its accept and its close, and
  // the acceptor keeps ahead of the flood, whose backlog a new source's
  // connection would otherwise wait in.
  template <class Acceptor, class Wrap>
  static awaitable<void> acceptLoop(std::shared_ptr<ServerImpl> self, std::shared_ptr<Acceptor> acceptor,
                                    typename Acceptor::protocol_type proto, Wrap wrap) {
    using Proto = typename Acceptor::protocol_type;
    constexpr int kRefusedRun = 32;
    bool failing = false;
    int unwaited = 0;  // accepts still to try before the next wait
    bool ran = false;  // a run of refusals began since the last wait
    for (;;) {
      if (unwaited > 0) {
        unwaited--;
      } else {
        // Through the reactor, so that the thread's other handlers run in
        // between however long the flood.
        auto [waitEc] = co_await acceptor->async_wait(Acceptor::wait_read, asio::as_tuple(use_awaitable));
        if (waitEc == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        ran = false;
      }
      sockaddr_storage peer{};
      socklen_t peerLen = sizeof peer;
      // The wait left the listener non-blocking: a connection its peer gave
      // up on meanwhile is EAGAIN, not a blocked thread.
      const int fd = ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&peer), &peerLen,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) unwaited = 0;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        unwaited = 0;
        // Out of descriptors and the like: pause rather than spin, and say
        // so once for the run of failures.
        if (!failing) {
          zqlog::Warnf("http: accept on %s: %s; retrying every 50ms", self->address_,
                       error_code(err, asio::error::get_system_category()).message());
        }
        failing = true;
        asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(use_awaitable));
        continue;
      }
      if (failing) zqlog::Infof("http: accepting on %s again", self->address_);
      failing = false;
      typename Proto::endpoint from;
      std::optional<AddressSlot> slot = AddressSlot();
      if constexpr (std::is_same_v<Proto, asio::ip::tcp>) {
        if (peerLen <= from.capacity()) {
          std::memcpy(from.data(), &peer, peerLen);
          from.resize(peerLen);
        }
        // The accept gave the peer's address; none when it did not fit.
        if (peerLen <= from.capacity() && from.port() != 0) slot = self->TakeSlot(from.address());
      }
      if (!slot) {
        ::close(fd);
        if (!ran) unwaited = kRefusedRun;
        ran = true;
        continue;
      }
      unwaited = 0;
      // The context's own executor: with one thread per context it already
      // runs a connection's handlers one at a time.
      asio::io_context& placed = self->rt_->next();
      typename Proto::socket socket(placed.get_executor());
      if (AdoptNonBlocking(socket, proto, fd)) {
        ::close(fd);
        self->rt_->Closed(placed);
        continue;
      }
      wrap(self, std::move(socket), from, std::move(*slot));
    }
  }

  // Not owned: a server's last reference may go on one of the runtime's own
  // threads, which must never be the one to join them.
  Runtime* rt_;
  Handler handler_;
  Limits limits_;
  std::shared_ptr<asio::ssl::context> tls_;

 private:
  std::string address_;
  std::string socketPath_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::shared_ptr<ConnBase>> conns_;
  std::atomic<bool> draining_{false};
  bool accepting_ = true;
  std::shared_ptr<AddressSlots> slots_;
  std::function<void()> stopAccepting_;
};

// The stream types a connection runs over; each has its connection code
// compiled in a unit of its own (conn_*.cpp).
using TCPStream = beast::tcp_stream;
using UnixStream = beast::basic_stream<asio::local::stream_protocol>;
using TLSTCPStream = beast::ssl_stream<TCPStream>;
using TLSUnixStream = beast::ssl_stream<UnixStream>;

// Serves one accepted connection until it closes (connection.h).
template <class Stream>
void startConnection(std::shared_ptr<ServerImpl> srv, Stream stream, std::string remote, bool tls,
                     AddressSlot slot);

extern template void startConnection(std::shared_ptr<ServerImpl>, TCPStream, std::string, bool, AddressSlot);
extern template void startConnection(std::shared_ptr<ServerImpl>, UnixStream, std::string, bool, AddressSlot);
extern template void startConnection(std::shared_ptr<ServerImpl>, TLSTCPStream, std::string, bool, AddressSlot);
extern template void startConnection(std::shared_ptr<ServerImpl>, TLSUnixStream, std::string, bool, AddressSlot);

}  // namespace internal
}  // namespace halyard::http
