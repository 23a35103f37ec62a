#pragma once
// Delegates with equality: a function plus its target. Two delegates are equal when they call
// the same operation on the same target, so "remove the same handler of the same object" works
// where std::function cannot. Invoking costs one indirect call; binding a member function or a
// small callable allocates nothing.
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace engine {

template <class Sig>
class Delegate;

template <class R, class... Args>
class Delegate<R(Args...)> {
    static constexpr std::size_t kInline = 2 * sizeof(void*);
    using Invoker = R (*)(const Delegate&, Args...);

public:
    Delegate() = default;

    // A free function; equal to another delegate of the same function.
    Delegate(R (*fn)(Args...)) {  // NOLINT: implicit on purpose, like a function pointer
        Store(&InvokeFree, nullptr, fn, /*compareStorage=*/true);
    }

    // A member function bound to a raw target: Delegate::Bind<&Foo::Bar>(this).
    template <auto Method, class T>
    static Delegate Bind(T* target) {
        Delegate d;
        d.mInvoke = &InvokeMember<Method, T>;
        d.mTarget = const_cast<void*>(static_cast<const void*>(target));
        return d;
    }

    // A member function bound to a shared target; a call after the target is gone does nothing.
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
        Store(&InvokeMemberPtr<T, M>, target, method, /*compareStorage=*/true);
    }

    // Any callable under an explicit target identity. Two such delegates are equal when the
    // callables have the same type and the targets are the same; captured values are not compared.
    template <class F>
    static Delegate FromCallable(const void* target, F&& fn) {
        using Fn = std::decay_t<F>;
        Delegate d;
        if constexpr (sizeof(Fn) <= kInline && std::is_trivially_copyable_v<Fn> &&
                      alignof(Fn) <= alignof(void*)) {
            d.Store(&InvokeInline<Fn>, target, Fn(std::forward<F>(fn)), /*compareStorage=*/false);
        } else {
            d.mInvoke = &InvokeHeap<Fn>;
            d.mTarget = const_cast<void*>(target);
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
        if (mExtra && mExtra->weakBound && mExtra->weak.expired()) [[unlikely]] {
            if constexpr (std::is_void_v<R>) return; else return R{};
        }
        return mInvoke(*this, std::forward<Args>(args)...);
    }

    const void* Target() const noexcept { return mTarget; }

    friend bool operator==(const Delegate& a, const Delegate& b) noexcept {
        if (a.mInvoke != b.mInvoke || a.mTarget != b.mTarget) return false;
        return !a.mCompareStorage || std::memcmp(a.mStorage, b.mStorage, kInline) == 0;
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
        mCompareStorage = other.mCompareStorage;
        mExtra = extra;
    }

    template <class V>
    void Store(Invoker invoke, const void* target, V value, bool compareStorage) {
        static_assert(sizeof(V) <= kInline && std::is_trivially_copyable_v<V>);
        mInvoke = invoke;
        mTarget = const_cast<void*>(target);
        std::memset(mStorage, 0, kInline);
        ::new (static_cast<void*>(mStorage)) V(std::move(value));
        mCompareStorage = compareStorage;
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
    template <auto Method, class T>
    static R InvokeMember(const Delegate& d, Args... args) {
        return (static_cast<T*>(d.mTarget)->*Method)(std::forward<Args>(args)...);
    }
    template <class T, class M>
    static R InvokeMemberPtr(const Delegate& d, Args... args) {
        return (static_cast<T*>(d.mTarget)->*(d.template Load<M>()))(std::forward<Args>(args)...);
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
    bool mCompareStorage = false;
};

// An ordered list of delegates: Add appends, Remove takes out the first equal entry, Invoke calls
// them in order. A list changed while it is being invoked takes effect from the next Invoke (the
// running invocation keeps the list it started with); only such a change copies the list.
template <class Sig>
class MulticastDelegate;

template <class R, class... Args>
class MulticastDelegate<R(Args...)> {
public:
    using Handler = Delegate<R(Args...)>;

    MulticastDelegate() = default;
    // A copy takes the handlers, not the state of an invocation in progress.
    MulticastDelegate(const MulticastDelegate& other) : mList(other.mList) {}
    MulticastDelegate(MulticastDelegate&& other) noexcept : mList(std::move(other.mList)) {}
    MulticastDelegate& operator=(const MulticastDelegate& other) {
        mList = other.mList;
        return *this;
    }
    MulticastDelegate& operator=(MulticastDelegate&& other) noexcept {
        mList = std::move(other.mList);
        return *this;
    }

    void Add(Handler h) { Mutable().push_back(std::move(h)); }

    bool Remove(const Handler& h) {
        if (!mList) return false;
        for (std::size_t i = 0; i < mList->size(); ++i) {
            if ((*mList)[i] == h) {
                auto& list = Mutable();
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
                return true;
            }
        }
        return false;
    }

    void Clear() { mList.reset(); }

    bool Contains(const Handler& h) const {
        if (!mList) return false;
        for (const auto& e : *mList)
            if (e == h) return true;
        return false;
    }

    std::size_t Count() const noexcept { return mList ? mList->size() : 0; }
    bool Empty() const noexcept { return Count() == 0; }

    void Invoke(Args... args) const {
        if (!mList || mList->empty()) return;
        auto hold = mList;  // keeps this invocation's list alive across changes made by handlers
        struct Depth {
            unsigned& n;
            explicit Depth(unsigned& d) : n(++d) {}
            ~Depth() { --n; }
        } depth(mInvoking);
        for (const auto& h : *hold) h(args...);
    }
    // True while Invoke runs: a handler added now is not called until the next Invoke.
    bool IsInvoking() const noexcept { return mInvoking > 0; }
    void operator()(Args... args) const { Invoke(args...); }

    const std::vector<Handler>* Entries() const noexcept { return mList.get(); }

    friend bool operator==(const MulticastDelegate& a, const MulticastDelegate& b) {
        static const std::vector<Handler> none;
        const auto& la = a.mList ? *a.mList : none;
        const auto& lb = b.mList ? *b.mList : none;
        return la == lb;
    }

private:
    std::vector<Handler>& Mutable() {
        if (!mList) mList = std::make_shared<std::vector<Handler>>();
        else if (mList.use_count() > 1) mList = std::make_shared<std::vector<Handler>>(*mList);
        return *mList;
    }

    std::shared_ptr<std::vector<Handler>> mList;
    mutable unsigned mInvoking = 0;  // nesting depth of Invoke
};

}  // namespace engine
