// Everything of the imaging library in one include.
#pragma once

#include "mosset/imaging/atomic_file.h"
#include "mosset/imaging/compose.h"
#include "mosset/imaging/error.h"
#include "mosset/imaging/image.h"
#include "mosset/imaging/image_io.h"
#include "mosset/imaging/picture.h"
#include "mosset/imaging/text.h"
