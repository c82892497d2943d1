// The shared library is the sum of its packages (linked whole); CMake needs
// one source of its own to define it.
