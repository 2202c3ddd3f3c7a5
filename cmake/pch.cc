// The translation unit that the shared precompiled headers are built with
// (see QF_PCH in the top-level CMakeLists.txt); it holds no code of its own.
