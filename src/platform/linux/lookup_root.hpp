#pragma once

namespace clocksync::platform {

// Where the lookup keeps the caller's account on a kernel without Landlock: moves this process
// into a user and mount namespace of its own whose root holds only what the name service reads
// (name_service_paths.hpp), and no capability there. Returns false, with nothing read changed,
// where the kernel lets it make no user namespace (none offered, none to an unprivileged account,
// a chroot) or refuses it a mount in one, and where the account is root, whose uid the lookup may
// not map; throws Failure if a later step fails.
bool enterNameServiceRoot();

}  // namespace clocksync::platform
