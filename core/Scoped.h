// The one scoped closer: a value that must be given back to the system (a
// descriptor, a handle), closed when it leaves scope. Each kind says what
// "none" is and how one is closed:
//   struct Kind { using Value = int; static constexpr Value kNone = -1;
//                 static void Close(Value value); };
#pragma once

template <typename Kind> class Scoped {
  public:
    using Value = typename Kind::Value;

    Scoped() = default;
    explicit Scoped(Value v) : value(v) {}
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;
    Scoped(Scoped&& other) noexcept : value(other.Release()) {}
    Scoped& operator=(Scoped&& other) noexcept {
        if (this != &other) {
            Reset();
            value = other.Release();
        }
        return *this;
    }
    ~Scoped() { Reset(); }

    // Closes the value held, and holds the one given instead.
    void Reset(Value replacement = Kind::kNone) {
        if (value != Kind::kNone) Kind::Close(value);
        value = replacement;
    }
    Value Get() const { return value; }
    // Gives the value up without closing it.
    Value Release() {
        const Value released = value;
        value = Kind::kNone;
        return released;
    }
    explicit operator bool() const { return value != Kind::kNone; }

  private:
    Value value = Kind::kNone;
};
