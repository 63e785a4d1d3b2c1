/* An empty shared library that stands in for libdlaunch.so or libdlaunch_engine.so in a test
   program (tests/CMakeLists.txt). It defines nothing: the test program has the libraries' code
   compiled in and exports their API itself. It only carries the library's name, so a game module
   that names the library as needed finds it loaded already instead of loading the real one. */
typedef int dlaunch_placeholder_unit; /* ISO C wants a translation unit to declare something */
