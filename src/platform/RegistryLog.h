#pragma once

#include <QLoggingCategory>

// Messages of the settings store and its users: "kestrine.registry".
Q_DECLARE_LOGGING_CATEGORY(lcRegistry)
