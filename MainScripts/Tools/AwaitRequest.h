#pragma once
// Waits for a sent web request from a routine. GCC 12 copies a non-copyable awaitable named by
// an lvalue in co_await, so routines await the request through this reference wrapper instead.
#include "Engine/Net/WebRequest.h"

struct AwaitRequest {
    engine::WebRequest& request;
    bool await_ready() const noexcept { return request.await_ready(); }
    void await_suspend(engine::Routine::Handle h) { request.await_suspend(h); }
    void await_resume() const noexcept {}
};
