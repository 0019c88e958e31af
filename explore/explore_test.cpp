// The explorer catches a fault planted in a copy of the model.
#include <gtest/gtest.h>
