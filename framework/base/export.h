// Symbol visibility. Everything is hidden by default (-fvisibility=hidden); a class or function
// that crosses a library boundary says so with one of these.
#pragma once

#define QOR_VISIBLE __attribute__((visibility("default")))

// Public interface of libqorframework.so.
#define QOR_FRAMEWORK_API QOR_VISIBLE

// Public interface of libQORAuthEngineLocal.so. Inside the engine's static core (which the unit
// tests link) the attribute is harmless.
#define QOR_ENGINE_API QOR_VISIBLE
