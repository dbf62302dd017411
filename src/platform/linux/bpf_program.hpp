#pragma once

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace clocksync::platform {

// A classic BPF program, as seccomp runs it, written by what each jump means instead of by how
// many instructions it skips: a jump goes on to the next instruction, to a label placed later,
// or to a return of some action. The builder works out every offset when the program is done,
// and a jump it cannot encode (backwards, or further than 255 instructions) stops the build
// (at compile time, for a program built in a constant expression).
class BpfProgram {
  public:
    using Label = std::size_t;

    // Where a jump goes.
    struct Target {
        enum class Kind : std::uint8_t { Next, ToLabel, Return } kind;
        std::size_t label = 0;
        std::uint32_t action = 0;
    };
    static constexpr Target next() { return {Target::Kind::Next}; }
    static constexpr Target to(Label label) { return {Target::Kind::ToLabel, label}; }
    static constexpr Target answer(std::uint32_t action) {
        return {Target::Kind::Return, 0, action};
    }

    // A value compared with: a constant, or the number of the process that installs the program,
    // which only that process knows (see Built::fill).
    struct Value {
        constexpr Value(std::uint32_t constant)
            : k(constant) {}  // implicit: a constant reads as itself
        static constexpr Value installer() {
            Value value(0);
            value.isInstaller = true;
            return value;
        }
        std::uint32_t k;
        bool isInstaller = false;
    };

    // The program once built, and the instructions that compare with the installer's number.
    struct Built {
        std::vector<sock_filter> code;
        std::vector<std::size_t> installerSlots;
    };

    constexpr Label newLabel() {
        placed_.push_back(Unplaced);
        return placed_.size() - 1;
    }
    constexpr void place(Label label) { placed_[label] = code_.size(); }

    constexpr void load(std::uint32_t offset) { add(BPF_LD | BPF_W | BPF_ABS, offset); }
    constexpr void give(std::uint32_t action) { add(BPF_RET | BPF_K, action); }

    constexpr void ifEqual(Value value, Target ifTrue, Target ifFalse) {
        jump(BPF_JEQ, value, ifTrue, ifFalse);
    }
    constexpr void ifAnySet(std::uint32_t bits, Target ifTrue, Target ifFalse) {
        jump(BPF_JSET, bits, ifTrue, ifFalse);
    }
    constexpr void ifAtLeast(std::uint32_t value, Target ifTrue, Target ifFalse) {
        jump(BPF_JGE, value, ifTrue, ifFalse);
    }

    // Places here one return for each action the jumps since the last call go to. Called where
    // the code before ends: nothing may run on into them.
    constexpr void returnsHere() {
        for (const auto& [at, action] : pendingReturns_) {
            place(at);
            give(action);
        }
        pendingReturns_.clear();
    }

    constexpr Built build() && {
        returnsHere();
        for (const Jump& jump : jumps_) {
            code_[jump.at].jt = offsetTo(jump.ifTrue, jump.at);
            code_[jump.at].jf = offsetTo(jump.ifFalse, jump.at);
        }
        return {std::move(code_), std::move(installerSlots_)};
    }

  private:
    static constexpr std::size_t Unplaced = std::numeric_limits<std::size_t>::max();

    struct Jump {
        std::size_t at;
        std::size_t ifTrue;  // a label, or Unplaced for the next instruction
        std::size_t ifFalse;
    };

    constexpr void add(std::uint16_t code, std::uint32_t k) { code_.push_back({code, 0, 0, k}); }

    constexpr void jump(std::uint16_t test, Value value, Target ifTrue, Target ifFalse) {
        if (value.isInstaller) {
            installerSlots_.push_back(code_.size());
        }
        jumps_.push_back({code_.size(), labelOf(ifTrue), labelOf(ifFalse)});
        add(BPF_JMP | test | BPF_K, value.k);
    }

    // The label of a target; the returns of one action share one.
    constexpr std::size_t labelOf(Target target) {
        switch (target.kind) {
            case Target::Kind::Next:
                return Unplaced;
            case Target::Kind::ToLabel:
                return target.label;
            case Target::Kind::Return:
                break;
        }
        for (const auto& [known, action] : pendingReturns_) {
            if (action == target.action) {
                return known;
            }
        }
        pendingReturns_.emplace_back(newLabel(), target.action);
        return pendingReturns_.back().first;
    }

    constexpr std::uint8_t offsetTo(std::size_t label, std::size_t from) const {
        if (label == Unplaced) {
            return 0;
        }
        const std::size_t target = placed_[label];
        if (target == Unplaced || target <= from || target - from - 1 > 255) {
            throw std::logic_error("a jump to a label not placed, behind it, or out of reach");
        }
        return static_cast<std::uint8_t>(target - from - 1);
    }

    std::vector<sock_filter> code_;
    std::vector<std::size_t> placed_;
    std::vector<Jump> jumps_;
    std::vector<std::pair<Label, std::uint32_t>> pendingReturns_;
    std::vector<std::size_t> installerSlots_;
};

}  // namespace clocksync::platform
