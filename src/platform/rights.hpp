#pragma once

namespace clocksync::platform {

// The program needs one right, to set the clock, and only for one call. Everything else it may
// hold goes before it reads anything from the network; that right goes once it has been used.

// Gives up every right but the one to set the clock (kept only if the process holds it). Throws
// Failure when a step the system should allow is refused; a step that cannot apply here (nothing
// to give up, no such mechanism) is skipped.
void keepOnlyClockRight();

// Gives up the right to set the clock as well. Throws Failure when the system refuses.
void giveUpClockRight();

// After a step above was refused: gives up whatever rights can still go, each step tried whatever
// the others do, so that the failure line and the prompt run with as little as the system allows.
void giveUpEveryRight() noexcept;

}  // namespace clocksync::platform
