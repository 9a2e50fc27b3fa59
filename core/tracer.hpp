#pragma once
// The tracer behind the hooks of core/trace.hpp, compiled into the traced build only.
#define VORNEK_TRACE_RUN_BEGIN() ((void)0)
#define VORNEK_TRACE_RUN_END() ((void)0)
#define VORNEK_TRACE_WORKER_BEGIN(worker_id) ((void)0)
#define VORNEK_TRACE_WORKER_END() ((void)0)
#define VORNEK_TRACE_HIT() ((void)0)
#define VORNEK_TRACE_ENTER() ((void)0)
#define VORNEK_TRACE_HELD() ((void)0)
#define VORNEK_TRACE_ACQUIRED() ((void)0)
#define VORNEK_TRACE_FUTILE_WAKEUP() ((void)0)
