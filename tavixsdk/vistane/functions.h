#pragma once

// The 3D toolkit's utility functions and small containers, all free of Qt and
// GL so that core packages (the cameras) can use them too.
//
//   colorstr, colors                          functions/colorstr.h
//   SortedSet, CircularBuffer, LoopRange,
//   NumberPool                                functions/containers.h
//   ReadWriteLock                             functions/rwlock.h
//   Filter, clip_scalar                       functions/filter.h
//   GridInterpolator                          functions/grid_interpolator.h
//   clip_array, draw_array_on_image           functions/arrays.h
//   singleton, multiton, call_once,
//   dispatchmethod                            functions/decorators.h
//   get_path, has_chinese, now,
//   increment_path, copy_to_temp_path         functions/paths.h
//   formatException, getExc, printExc         functions/exceptions.h
//
// getQApplication needs Qt and lives in tavixsdk/vistane/qapplication.h.

#include "tavixsdk/vistane/functions/arrays.h"
#include "tavixsdk/vistane/functions/colorstr.h"
#include "tavixsdk/vistane/functions/containers.h"
#include "tavixsdk/vistane/functions/decorators.h"
#include "tavixsdk/vistane/functions/exceptions.h"
#include "tavixsdk/vistane/functions/filter.h"
#include "tavixsdk/vistane/functions/grid_interpolator.h"
#include "tavixsdk/vistane/functions/paths.h"
#include "tavixsdk/vistane/functions/rwlock.h"
