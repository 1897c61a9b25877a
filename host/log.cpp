// Message handlers: process-wide, as the API defines them. A fatal message
// runs the handlers and then aborts.
#include "host_internal.h"

#include <cstdio>
#include <cstdlib>

namespace qn::host {

// Keeps a process-wide list of message handlers and passes each message to them in order of
// registration, or to stderr while the list is empty. logf and fatalf format into a fixed buffer
// and go through logMessage, which aborts on a fatal type once the handlers have run. The list's
// mutex is held during those calls, so a handler must not log, add or remove handlers itself.
LiveCounters g_live;

namespace {

struct Handler {
    int id;
    VSMessageHandler handler;
    VSMessageHandlerFree freeFunc;
    void *userData;
};

// A local static is built on first use, so logging works even during the start-up of other
// globals.
std::mutex &handlerMutex() {
    static std::mutex m;
    return m;
}

std::vector<Handler> &handlers() {
    static std::vector<Handler> h;
    return h;
}

int g_nextHandlerId = 1;
int g_legacyHandlerId = 0;

const char *typeName(int type) {
    switch (type) {
    case mtDebug: return "Debug";
    case mtWarning: return "Warning";
    case mtCritical: return "Critical";
    default: return "Fatal";
    }
}

} // namespace

void logMessage(int type, const char *msg) {
    if (!msg)
        msg = "(null)";
    {
        std::lock_guard<std::mutex> lock(handlerMutex());
        if (handlers().empty()) {
            if (type >= mtWarning)
                std::fprintf(stderr, "%s: %s\n", typeName(type), msg);
        } else {
            for (const Handler &h : handlers())
                h.handler(type, msg, h.userData);
        }
    }
    if (type >= mtFatal) {
        std::fflush(stderr);
        std::abort();
    }
}

void logf(int type, const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 1023 characters is cut off.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    logMessage(type, buf);
}

void fatalf(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    logMessage(mtFatal, buf);
    std::abort();
}

int addMessageHandler(VSMessageHandler handler, VSMessageHandlerFree freeFunc, void *userData) {
    if (!handler)
        return -1;
    std::lock_guard<std::mutex> lock(handlerMutex());
    int id = g_nextHandlerId++;
    handlers().push_back({id, handler, freeFunc, userData});
    return id;
}

int removeMessageHandler(int id) {
    Handler found{};
    {
        std::lock_guard<std::mutex> lock(handlerMutex());
        auto &h = handlers();
        auto it = h.begin();
        for (; it != h.end(); ++it)
            if (it->id == id)
                break;
        if (it == h.end())
            return 0;
        found = *it;
        h.erase(it);
    }
    // Runs after the lock is gone, so the free callback may log or change handlers.
    if (found.freeFunc)
        found.freeFunc(found.userData);
    return 1;
}

void setMessageHandler(VSMessageHandler handler, void *userData) {
    // Replaces only the handler set through this function; ids start at 1, so 0 means none.
    if (g_legacyHandlerId) {
        removeMessageHandler(g_legacyHandlerId);
        g_legacyHandlerId = 0;
    }
    if (handler)
        g_legacyHandlerId = addMessageHandler(handler, nullptr, userData);
}

} // namespace qn::host
