// The router behind DebugRouter: its table and the device tasks. Only
// debug_router.cpp and the router's tests include this.
//
// Threads: the router's own tasks are coroutines on strands of the home
// loop (a strand per watch, per monitor, per link request). A device port's
// accept loop and the usbmux endpoint's run on a strand of the loop the
// pool gave their listener, and each connection they accept lives on that
// loop (net/loop_pool.h).
// Coroutines use `this` without owning the router: its owner stops the
// loops and joins the threads that run them before the router goes away,
// and nothing resumes after that.
#pragma once

#include <boost/asio.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/loop_pool.h"
#include "net/task.h"
#include "proxy/accept_loop.h"
#include "proxy/debug_router.h"
#include "proxy/device_listener.h"
#include "proxy/usbmuxd.h"

namespace zel::proxy {

namespace asio = boost::asio;

// How long an unlink waits for the device's tasks to end once stopped; each
// ends at its next step (its dial, handshake and waits are interrupted), so
// this only bounds a task stuck where no stop reaches.
inline constexpr std::chrono::milliseconds kDeviceTasksEndWait{5'000};

class DebugRouterImpl final : public DebugRouter {
 public:
  DebugRouterImpl(asio::io_context& ioc, RouterOptions options);
  DebugRouterImpl(net::LoopPool& loops, RouterOptions options);
  ~DebugRouterImpl() override;
  DebugRouterImpl(const DebugRouterImpl&) = delete;
  DebugRouterImpl& operator=(const DebugRouterImpl&) = delete;

  asio::awaitable<Result<LinkedDevice>> StartDebug(Context ctx, std::string remoteAddr,
                                                   std::string token) override;
  asio::awaitable<std::vector<LinkedDevice>> RangeDeviceListener() override;
  asio::awaitable<Result<std::pair<std::string, PhoneType>>> ClearAllDeviceListener(
      Context ctx, std::string token, std::vector<LinkedDevice>* unlinked = nullptr) override;
  asio::awaitable<std::optional<Error>> CloseUsbmuxdListener() override;

  // The table. Each operation takes the table's lock for itself only.
  std::shared_ptr<DeviceListener> getDeviceListener(const std::string& token);
  // Removes the token's entry only when it is this listener.
  void deleteDeviceListener(const std::shared_ptr<DeviceListener>& listener);

  // Unlinks one listener: an iOS listener's accept loop is stopped (the
  // endpoint stays open), a port listener's port closed; then the
  // conditional delete. Clearing again only logs.
  // Stops the device's tasks and waits for them (at most
  // kDeviceTasksEndWait) before the registry and the table are edited; self:
  // the calling task's own place among them, given up first.
  asio::awaitable<void> clearDeviceListener(Context ctx, std::shared_ptr<DeviceListener> listener,
                                            net::StopSignal::Member* self = nullptr);

  // Sets listener's Listener and LocalPort to a new port on 127.0.0.1, under
  // the router's lock; the last listen error after maxTryTime failures.
  Error AllocFreePort(const Context& ctx, DeviceListener& listener);

  // The liveness watch: checks the remote test every checkInterval; returns
  // once three checks in a row failed for a remote reason (it has then
  // cleared the listener), or as soon as the listener has been cleared by
  // anyone. A dial that fails for want of this host's own resources is
  // logged and not counted.
  asio::awaitable<void> checkTestStatus(Context ctx, std::shared_ptr<DeviceListener> listener,
                                        net::StopSignal::Member* self = nullptr);

  // The usbmux endpoint, or null before the first iOS link.
  std::shared_ptr<Usbmuxd> usbmuxd() const { return usbmuxd_.load(); }
  // Watches, listener tasks and usbmux monitors still running.
  int runningDeviceTasks() const { return deviceTasks_.running(); }

 private:
  asio::awaitable<Result<LinkedDevice>> startDebug(Context ctx, std::string remoteAddr,
                                                   std::string token);
  asio::awaitable<Result<std::pair<std::string, PhoneType>>> clearAll(
      Context ctx, std::string token, std::vector<LinkedDevice>* unlinked);
  // The usbmux endpoint for an iOS link: made by the first one, under the
  // router's lock, and kept.
  Result<std::shared_ptr<Usbmuxd>> ensureUsbmuxd();
  // Stores a new listener unless a concurrent link of the same token was
  // stored first (then gives that one).
  std::shared_ptr<DeviceListener> storeNewListener(const std::shared_ptr<DeviceListener>& listener);
  std::vector<std::shared_ptr<DeviceListener>> snapshot();
  void startDeviceTasks(const Context& ctx, const std::shared_ptr<DeviceListener>& listener);
  ConnectionOptions connectionOptions() const;

  const RouterOptions opts_;
  const int maxTryTime_;

  // The one-loop form made for a caller that gave an io_context.
  std::unique_ptr<net::LoopPool> ownLoops_;
  // Run by the router's owner; ioc_ is their home loop.
  net::LoopPool& loops_;
  asio::io_context& ioc_;

  std::mutex tableMu_;
  std::unordered_map<std::string, std::shared_ptr<DeviceListener>> deviceListenerMap_;

  // Taken exclusively around port allocation and around creating the usbmux
  // endpoint; nothing takes it shared.
  std::shared_mutex mutex_;
  bool UsbmuxdFlag = false;  // guarded by mutex_; never reset
  std::atomic<std::shared_ptr<Usbmuxd>> usbmuxd_;

  net::TaskCount deviceTasks_;
};

}  // namespace zel::proxy
