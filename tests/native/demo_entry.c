/* The demonstration program, callable in-process so that it runs against the
 * simulated bus. */
#define main tavix_demo_main
#include "TavixDemo.c"
