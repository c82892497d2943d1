#pragma once

// The unit's public names, in this order: QParamSlider, QPathSelector,
// QDirectorySelector, QTextEditor, QOptionSelector, QStatusViewer,
// QCheckBox, QPushButton, QCheckList, QTableSlider, QTablePanel, QMenu,
// QImageViewWidget, VisualizeWidget, qtcv, QtThread, QSynchronizer,
// add_line, create_layout. The colour-map and grid panels, VisualizeType
// and QTCV are the unit's too but stay outside this list: include their
// own headers to use them.

// The parameter widgets and the table panels.
#include "tavixsdk/vistane/utils/qttools/QTablePanel.h"
#include "tavixsdk/vistane/utils/qttools/buttons.h"
#include "tavixsdk/vistane/utils/qttools/editors.h"
#include "tavixsdk/vistane/utils/qttools/layout.h"
#include "tavixsdk/vistane/utils/qttools/module.h"

// The image viewer, the visualisation frame, qtcv, QtThread and
// QSynchronizer.
#include "tavixsdk/vistane/utils/qttools/QImageViewWidget.h"
#include "tavixsdk/vistane/utils/qttools/QSynchronizer.h"
#include "tavixsdk/vistane/utils/qttools/QTCV.h"
#include "tavixsdk/vistane/utils/qttools/QtThread.h"
#include "tavixsdk/vistane/utils/qttools/VisualizeWidget.h"
