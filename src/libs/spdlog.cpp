// The compiled part of spdlog: the out-of-line definitions of its core and of the console
// sinks, and the instantiations the library's own build makes of them.
#ifndef SPDLOG_COMPILED_LIB
#error this file needs SPDLOG_COMPILED_LIB
#endif

#include <mutex>

#include <spdlog/common-inl.h>
#include <spdlog/details/backtracer-inl.h>
#include <spdlog/details/log_msg-inl.h>
#include <spdlog/details/log_msg_buffer-inl.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/details/os-inl.h>
#include <spdlog/details/periodic_worker-inl.h>
#include <spdlog/details/registry-inl.h>
#include <spdlog/logger-inl.h>
#include <spdlog/pattern_formatter-inl.h>
#include <spdlog/sinks/ansicolor_sink-inl.h>
#include <spdlog/sinks/base_sink-inl.h>
#include <spdlog/sinks/sink-inl.h>
#include <spdlog/sinks/stdout_color_sinks-inl.h>
#include <spdlog/sinks/stdout_sinks-inl.h>
#include <spdlog/spdlog-inl.h>

// Emits the member code of spdlog's logger and console sink templates, which in compiled-library
// mode the headers only declare, so other translation units link to the copies made here. Each
// instantiation needs its template's definition already visible, so the -inl.h includes must stay
// above, and the program may hold only one such definition of each.
template SPDLOG_API spdlog::logger::logger(std::string name, sinks_init_list::iterator begin,
                                           sinks_init_list::iterator end);
// A sink derived from base_sink with another mutex type would find no member definitions at link
// time.
template class SPDLOG_API spdlog::sinks::base_sink<std::mutex>;
// null_mutex locks nothing, so sinks built on it must stay on one thread.
template class SPDLOG_API spdlog::sinks::base_sink<spdlog::details::null_mutex>;

// Instantiating a derived sink does not instantiate its base's members, so the base has its own
// lines. console_mutex hands out one static mutex, which keeps stdout and stderr sinks from
// writing at once.
template class SPDLOG_API spdlog::sinks::stdout_sink_base<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::stdout_sink_base<spdlog::details::console_nullmutex>;
template class SPDLOG_API spdlog::sinks::stdout_sink<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::stdout_sink<spdlog::details::console_nullmutex>;
template class SPDLOG_API spdlog::sinks::stderr_sink<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::stderr_sink<spdlog::details::console_nullmutex>;

// The color sinks do not derive from stdout_sink_base, so they need their own base instantiated.
template class SPDLOG_API spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::ansicolor_sink<spdlog::details::console_nullmutex>;
template class SPDLOG_API spdlog::sinks::ansicolor_stdout_sink<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::ansicolor_stdout_sink<spdlog::details::console_nullmutex>;
template class SPDLOG_API spdlog::sinks::ansicolor_stderr_sink<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::ansicolor_stderr_sink<spdlog::details::console_nullmutex>;
