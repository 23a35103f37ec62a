#pragma once
// An integer point in two dimensions, copied by value. All arithmetic wraps at 32 bits
// (two's complement) and never fails: it is done in uint32_t, whose overflow is defined,
// and converted back.
#include <cstdint>
#include <string>

#include "Engine/Core/Api.h"

struct HOTSHELL_API Dot2 {
    std::int32_t x = 0;
    std::int32_t y = 0;

    constexpr Dot2() = default;
    constexpr Dot2(std::int32_t _x, std::int32_t _y) : x(_x), y(_y) {}

    // A fresh copy of (0, 0) on every read, whatever callers do with earlier copies.
    static Dot2 Zero() { return mZero; }

    void Clear() { x = y = 0; }
    bool Equal(const Dot2& dot) const { return x == dot.x && y == dot.y; }
    bool Equal(std::int32_t xx, std::int32_t yy) const { return xx == x && yy == y; }

    // (|x|, |y|); the most negative value has no positive counterpart and stays as it is.
    Dot2 Abs() const { return {AbsInternal(x), AbsInternal(y)}; }
    std::int32_t NormalX() const { return NomalInternal(x); }
    std::int32_t NormalY() const { return NomalInternal(y); }
    // The per-axis sign vector, not a unit-length vector.
    Dot2 Normal() const { return {NormalX(), NormalY()}; }

    friend Dot2 operator+(const Dot2& f, const Dot2& s) { return {Add(f.x, s.x), Add(f.y, s.y)}; }
    friend Dot2 operator-(const Dot2& f, const Dot2& s) { return {Sub(f.x, s.x), Sub(f.y, s.y)}; }
    friend Dot2 operator*(const Dot2& f, std::int32_t i) { return {Mul(f.x, i), Mul(f.y, i)}; }
    // The dot product.
    friend std::int32_t operator*(const Dot2& f, const Dot2& s) { return Add(Mul(f.x, s.x), Mul(f.y, s.y)); }

    // The squared length.
    std::int32_t Pow2() const { return Add(Mul(x, x), Mul(y, y)); }
    // The squared distance between two points.
    static std::int32_t DistancePow2(const Dot2& dot0, const Dot2& dot1) { return (dot0 - dot1).Pow2(); }

    // "(x,y)" in decimal, no spaces, for example "(3,-4)".
    std::string ToString() const;

private:
    static const Dot2 mZero;

    static std::int32_t NomalInternal(std::int32_t value) { return value > 0 ? 1 : (value < 0 ? -1 : 0); }

    static constexpr std::int32_t Wrap(std::uint32_t v) { return static_cast<std::int32_t>(v); }
    static constexpr std::uint32_t U(std::int32_t v) { return static_cast<std::uint32_t>(v); }
    static constexpr std::int32_t Add(std::int32_t a, std::int32_t b) { return Wrap(U(a) + U(b)); }
    static constexpr std::int32_t Sub(std::int32_t a, std::int32_t b) { return Wrap(U(a) - U(b)); }
    static constexpr std::int32_t Mul(std::int32_t a, std::int32_t b) { return Wrap(U(a) * U(b)); }
    static constexpr std::int32_t AbsInternal(std::int32_t v) { return v < 0 ? Wrap(0u - U(v)) : v; }
};

inline constexpr Dot2 Dot2::mZero{0, 0};
