#include "tavixsdk/vistane/utils/gifsicle.h"
