#pragma once

// Marks the kit's public API. Everything else is built with hidden visibility,
// so the shared library's symbol table is exactly its API.
#if defined(_WIN32)
#define TAVIX_EXPORT __declspec(dllexport)
#else
#define TAVIX_EXPORT __attribute__((visibility("default")))
#endif
