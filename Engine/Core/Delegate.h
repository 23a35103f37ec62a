#pragma once
// Delegates with equality: a function plus its target. Two delegates are equal when they call
// the same operation on the same target, so "remove the same handler of the same object" works
// where std::function cannot. Invoking costs one indirect call; binding a member function or a
// small callable allocates nothing.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "Engine/Core/Api.h"

namespace engine {

template <class Sig>
class Delegate;

namespace detail {
// The class a member pointer belongs to: for &Derived::Run inherited from Base, that is Base.
template <class C, class M>
C* MemberClassOf(M C::*);
template <auto Method>
using MemberClass = std::remove_pointer_t<decltype(MemberClassOf(Method))>;

// Callables whose type names no single operation: two of one type may call anything.
template <class F>
struct ErasesOperation : std::false_type {};
template <class S>
struct ErasesOperation<std::function<S>> : std::true_type {};
template <class S>
struct ErasesOperation<Delegate<S>> : std::true_type {};
}  // namespace detail

template <class R, class... Args>
class HOTSHELL_API Delegate<R(Args...)> {
    static constexpr std::size_t kInline = 2 * sizeof(void*);
    using Invoker = R (*)(const Delegate&, Args...);

    // What a delegate stores, one per stored type: equal delegates have the same kind, the same
    // target and, where the stored value names the operation (a function or member pointer),
    // the same value. Kept apart from the invoker so that both ways of binding a member share it.
    struct Kind {
        bool compareValue;
    };
    template <class V, bool CompareValue>
    static constexpr Kind kKind{CompareValue};

public:
    Delegate() = default;

    // A free function; equal to another delegate of the same function.
    Delegate(R (*fn)(Args...)) {  // NOLINT: implicit on purpose, like a function pointer
        Store(&InvokeFree, nullptr, fn, &kKind<R (*)(Args...), true>);
    }

    // A member function bound to a raw target: Delegate::Bind<&Foo::Bar>(this). The target is
    // kept as the method's own class, so a base class and a derived one binding the same method
    // of one object make equal delegates, and so does Delegate(this, &Foo::Bar).
    template <auto Method, class T>
        requires std::is_member_function_pointer_v<decltype(Method)>
    static Delegate Bind(T* target) {
        using C = detail::MemberClass<Method>;
        Delegate d;
        d.Store(&InvokeMember<Method, C>, OwnClass<C>(target), Method, &kKind<decltype(Method), true>);
        return d;
    }

    // A member function bound to a shared target; a call after the target is gone does nothing,
    // and a call in progress holds the target.
    template <auto Method, class T>
    static Delegate Bind(const std::shared_ptr<T>& target) {
        Delegate d = Bind<Method>(target.get());
        Extra& extra = d.MakeExtra();
        extra.weak = std::weak_ptr<const void>(target);
        extra.weakBound = true;
        return d;
    }

    // A member function pointer known only at run time: Delegate(this, &Foo::Bar).
    template <class T, class M>
        requires std::is_member_function_pointer_v<M>
    Delegate(T* target, M method) {
        using C = std::remove_pointer_t<decltype(detail::MemberClassOf(method))>;
        Store(&InvokeMemberPtr<C, M>, OwnClass<C>(target), method, &kKind<M, true>);
    }

    // Any callable under an explicit target identity. A function pointer is compared by value;
    // any other callable's type must name its operation (a lambda, a functor class), and two such
    // delegates are equal when the types and the targets are the same: captured values are not
    // compared. Wrappers that can hold any operation (std::function, std::bind, Delegate) are
    // refused, since two of them would compare equal whatever they call.
    template <class F>
    static Delegate FromCallable(const void* target, F&& fn) {
        using Fn = std::decay_t<F>;
        static_assert(!detail::ErasesOperation<Fn>::value && !std::is_bind_expression_v<Fn>,
                      "FromCallable needs a callable whose type names its operation: a lambda, a functor or a "
                      "function pointer");
        constexpr bool byValue = std::is_pointer_v<Fn>;
        Delegate d;
        if constexpr (sizeof(Fn) <= kInline && std::is_trivially_copyable_v<Fn> &&
                      alignof(Fn) <= alignof(void*)) {
            d.Store(&InvokeInline<Fn>, target, Fn(std::forward<F>(fn)), &kKind<Fn, byValue>);
        } else {
            d.mInvoke = &InvokeHeap<Fn>;
            d.mTarget = const_cast<void*>(target);
            d.mKind = &kKind<Fn, false>;
            d.MakeExtra().heap = std::make_shared<Fn>(std::forward<F>(fn));
        }
        return d;
    }

    Delegate(const Delegate& other) noexcept { CopyFrom(other); }
    Delegate(Delegate&& other) noexcept { CopyFrom(other, std::exchange(other.mExtra, nullptr)); }
    Delegate& operator=(const Delegate& other) noexcept {
        if (this != &other) {
            Extra* old = mExtra;
            CopyFrom(other);
            Unref(old);
        }
        return *this;
    }
    Delegate& operator=(Delegate&& other) noexcept {
        if (this != &other) {
            Extra* old = mExtra;
            CopyFrom(other, std::exchange(other.mExtra, nullptr));
            Unref(old);
        }
        return *this;
    }
    ~Delegate() { Unref(mExtra); }

    explicit operator bool() const noexcept { return mInvoke != nullptr; }

    R operator()(Args... args) const {
        if (mExtra && mExtra->weakBound) [[unlikely]] {
            const auto hold = mExtra->weak.lock();  // the target stays alive until the call returns
            if (!hold) {
                if constexpr (std::is_void_v<R>) return; else return R{};
            }
            return mInvoke(*this, std::forward<Args>(args)...);
        }
        return mInvoke(*this, std::forward<Args>(args)...);
    }

    // The target as stored: for a member, converted to the method's own class.
    const void* Target() const noexcept { return mTarget; }

    friend bool operator==(const Delegate& a, const Delegate& b) noexcept {
        if (a.mKind != b.mKind || a.mTarget != b.mTarget) return false;
        return !a.mKind || !a.mKind->compareValue || std::memcmp(a.mStorage, b.mStorage, kInline) == 0;
    }

private:
    // What only some delegates need, kept out of line so that the common one (a function or a
    // member on a raw target) stays small: a weakly held target, or a callable too large to sit
    // inline. Shared by copies; counted atomically since a copy may be dropped on any thread.
    struct Extra {
        std::atomic<long> refs{1};
        bool weakBound = false;
        std::weak_ptr<const void> weak;
        std::shared_ptr<void> heap;
    };

    template <class C, class T>
    static void* OwnClass(T* target) noexcept {
        C* own = const_cast<std::remove_const_t<T>*>(target);  // the implicit conversion to a base
        return own;
    }

    Extra& MakeExtra() {
        if (!mExtra) mExtra = new Extra;
        return *mExtra;
    }
    static void Unref(Extra* e) noexcept {
        if (e && e->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete e;
    }
    void CopyFrom(const Delegate& other) noexcept {
        if (other.mExtra) other.mExtra->refs.fetch_add(1, std::memory_order_relaxed);
        CopyFrom(other, other.mExtra);
    }
    // Takes the fields of other, with `extra` (already counted for this delegate).
    void CopyFrom(const Delegate& other, Extra* extra) noexcept {
        mInvoke = other.mInvoke;
        mTarget = other.mTarget;
        std::memcpy(mStorage, other.mStorage, kInline);
        mKind = other.mKind;
        mExtra = extra;
    }

    template <class V>
    void Store(Invoker invoke, const void* target, V value, const Kind* kind) {
        static_assert(sizeof(V) <= kInline && std::is_trivially_copyable_v<V>);
        mInvoke = invoke;
        mTarget = const_cast<void*>(target);
        std::memset(mStorage, 0, kInline);
        ::new (static_cast<void*>(mStorage)) V(std::move(value));
        mKind = kind;
    }

    template <class V>
    V Load() const {
        V v;
        std::memcpy(&v, mStorage, sizeof(V));
        return v;
    }

    static R InvokeFree(const Delegate& d, Args... args) {
        return d.template Load<R (*)(Args...)>()(std::forward<Args>(args)...);
    }
    // The method is known here, so the compiler may inline it into the invoker.
    template <auto Method, class C>
    static R InvokeMember(const Delegate& d, Args... args) {
        return (static_cast<C*>(d.mTarget)->*Method)(std::forward<Args>(args)...);
    }
    template <class C, class M>
    static R InvokeMemberPtr(const Delegate& d, Args... args) {
        return (static_cast<C*>(d.mTarget)->*(d.template Load<M>()))(std::forward<Args>(args)...);
    }
    template <class Fn>
    static R InvokeInline(const Delegate& d, Args... args) {
        return (*std::launder(reinterpret_cast<const Fn*>(d.mStorage)))(std::forward<Args>(args)...);
    }
    template <class Fn>
    static R InvokeHeap(const Delegate& d, Args... args) {
        return (*static_cast<Fn*>(d.mExtra->heap.get()))(std::forward<Args>(args)...);
    }

    Invoker mInvoke = nullptr;
    void* mTarget = nullptr;
    alignas(void*) unsigned char mStorage[kInline] = {};
    Extra* mExtra = nullptr;
    const Kind* mKind = nullptr;
};

// An ordered list of delegates: Add appends, Remove takes out the first equal entry, Invoke calls
// them in order. While an invocation runs, a handler removed is not called later in it and a
// handler added is called from the next invocation on; the list may change freely meanwhile.
template <class Sig>
class MulticastDelegate;

template <class R, class... Args>
class HOTSHELL_API MulticastDelegate<R(Args...)> {
public:
    using Handler = Delegate<R(Args...)>;

    MulticastDelegate() = default;
    // A copy takes the live handlers, not the state of an invocation in progress.
    MulticastDelegate(const MulticastDelegate& other) { other.ForEachLive([&](const Handler& h) { Add(h); }); }
    // A list being invoked keeps its storage, which the running handlers live in: moving from it
    // copies and then empties it.
    MulticastDelegate(MulticastDelegate&& other) noexcept {
        if (other.mInvoking > 0) {
            other.ForEachLive([&](const Handler& h) { Add(h); });
            other.Clear();
            return;
        }
        mSlots = std::exchange(other.mSlots, {});
        other.mRemoved = 0;
    }
    // An assignment during an invocation of this list counts as removing every handler and
    // adding the new ones.
    MulticastDelegate& operator=(const MulticastDelegate& other) {
        if (this != &other) {
            MulticastDelegate copy(other);
            Clear();
            copy.ForEachLive([&](const Handler& h) { Add(h); });
        }
        return *this;
    }
    MulticastDelegate& operator=(MulticastDelegate&& other) noexcept {
        if (this == &other) return *this;
        if (mInvoking > 0 || other.mInvoking > 0) {
            *this = static_cast<const MulticastDelegate&>(other);
            other.Clear();
            return *this;
        }
        mSlots = std::exchange(other.mSlots, {});
        other.mRemoved = 0;
        return *this;
    }

    void Add(Handler h) {
        if (mInvoking > 0 && mSlots.size() == mSlots.capacity()) {
            // Growing would move the handlers that are running; copy instead and keep the old
            // storage until the invocation ends.
            std::vector<Slot> grown;
            grown.reserve(std::max<std::size_t>(4, 2 * mSlots.capacity()));
            grown.insert(grown.end(), mSlots.begin(), mSlots.end());
            mRetired.push_back(std::exchange(mSlots, std::move(grown)));
        }
        mSlots.push_back(Slot{std::move(h), false});
    }

    bool Remove(const Handler& h) {
        for (std::size_t i = 0; i < mSlots.size(); ++i) {
            if (mSlots[i].removed || !(mSlots[i].handler == h)) continue;
            RemoveAt(i);
            return true;
        }
        return false;
    }

    void Clear() {
        if (mInvoking == 0) {
            mSlots.clear();
            mRemoved = 0;
            return;
        }
        for (std::size_t i = 0; i < mSlots.size(); ++i)
            if (!mSlots[i].removed) RemoveAt(i);
    }

    bool Contains(const Handler& h) const {
        for (const Slot& s : mSlots)
            if (!s.removed && s.handler == h) return true;
        return false;
    }

    std::size_t Count() const noexcept { return mSlots.size() - mRemoved; }
    bool Empty() const noexcept { return Count() == 0; }

    void Invoke(Args... args) const {
        const std::size_t n = mSlots.size();
        if (n == 0) return;
        struct Depth {
            const MulticastDelegate& list;
            explicit Depth(const MulticastDelegate& l) : list(l) { ++list.mInvoking; }
            ~Depth() {
                if (--list.mInvoking == 0 && (list.mRemoved > 0 || !list.mRetired.empty())) list.Compact();
            }
        } depth(*this);
        // Positions stay put during the invocation (removals only mark their slot, growth keeps
        // the old storage), and each step reads the list afresh.
        for (std::size_t i = 0; i < n && i < mSlots.size(); ++i) {
            const Slot& slot = mSlots[i];
            if (!slot.removed) slot.handler(args...);
        }
    }
    // True while Invoke runs: a handler added now is not called until the next Invoke.
    bool IsInvoking() const noexcept { return mInvoking > 0; }
    void operator()(Args... args) const { Invoke(args...); }

    // The handler that runs last, or nullptr when there is none.
    const Handler* Last() const noexcept {
        for (std::size_t i = mSlots.size(); i-- > 0;)
            if (!mSlots[i].removed) return &mSlots[i].handler;
        return nullptr;
    }

    friend bool operator==(const MulticastDelegate& a, const MulticastDelegate& b) {
        std::size_t i = 0, j = 0;
        for (;; ++i, ++j) {
            while (i < a.mSlots.size() && a.mSlots[i].removed) ++i;
            while (j < b.mSlots.size() && b.mSlots[j].removed) ++j;
            if (i == a.mSlots.size() || j == b.mSlots.size()) return i == a.mSlots.size() && j == b.mSlots.size();
            if (!(a.mSlots[i].handler == b.mSlots[j].handler)) return false;
        }
    }

private:
    struct Slot {
        Handler handler;
        bool removed;
    };

    template <class F>
    void ForEachLive(F&& f) const {
        for (const Slot& s : mSlots)
            if (!s.removed) f(s.handler);
    }
    void RemoveAt(std::size_t i) {
        if (mInvoking > 0) {
            mSlots[i].removed = true;  // taken out when the outermost invocation ends
            ++mRemoved;
        } else {
            mSlots.erase(mSlots.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    void Compact() const noexcept {
        std::erase_if(mSlots, [](const Slot& s) { return s.removed; });
        mRemoved = 0;
        mRetired.clear();
    }

    // Changed by a const Invoke only to drop slots already removed and storage outgrown.
    mutable std::vector<Slot> mSlots;
    mutable std::vector<std::vector<Slot>> mRetired;  // outgrown during an invocation
    mutable std::size_t mRemoved = 0;  // slots marked removed during an invocation
    mutable unsigned mInvoking = 0;    // nesting depth of Invoke
};

}  // namespace engine
