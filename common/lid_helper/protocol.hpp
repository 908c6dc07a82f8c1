#pragma once
// The interface the stay-awake daemon serves and the addon calls, compiled
// into both: the four selectors (each answered by one reply block), the
// constants and the fixed names the pair shares. Declarations only.
//
// Reply blocks, by selector:
//   disableLidSleepWithReply:  (success flag, error text or nil)
//   restoreLidSleepWithReply:  (success flag, error text or nil)
//   heartbeatWithReply:        (success flag)
//   versionWithReply:          (version text)

namespace lid_helper {

namespace LidHelperConstants {
inline constexpr const char* machServiceName = "com.velmora.lidhelper";
inline constexpr const char* protocolVersion = "1.0.0";
// Sleep is restored after more than this without a heartbeat.
inline constexpr double heartbeatTimeoutSeconds = 30;
// The client's deadline for every call.
inline constexpr double callTimeoutSeconds = 3;
}  // namespace LidHelperConstants

namespace LidHelperProtocol {
inline constexpr const char* disableLidSleep = "disableLidSleepWithReply:";
inline constexpr const char* restoreLidSleep = "restoreLidSleepWithReply:";
inline constexpr const char* heartbeat = "heartbeatWithReply:";
inline constexpr const char* version = "versionWithReply:";
}  // namespace LidHelperProtocol

// The daemon's launchd property list, registered by this name.
inline constexpr const char* kDaemonPlistName = "com.velmora.lidhelper.plist";
inline constexpr const char* kLogSubsystem = "zed.uriduzozovoze.reradodud";
inline constexpr const char* kLogCategory = "daemon";
inline constexpr const char* kWatchdogQueueLabel = "zed.uriduzozovoze.reradodud.watchdog";
inline constexpr const char* kStateQueueLabel = "zed.uriduzozovoze.reradodud.state";
inline constexpr const char* kClientQueueLabel = "zed.uriduzozovoze.reradodud.client";
inline constexpr const char* kDeadlineQueueLabel = "zed.uriduzozovoze.reradodud.deadline";

}  // namespace lid_helper
