#pragma once

// Sizes of the curve arithmetic: GF(2^255) built as GF(2^15)[t] / (t^17 + t^3 + 1).

#include <cstdint>

typedef std::uint16_t word16;
typedef std::uint32_t word32;

#define GF_L 15                  // bits of a coefficient: GF(2^15) with x^15 + x + 1
#define GF_K 17                  // coefficients of a field element
#define GF_T 3                   // middle term of the reduction polynomial t^17 + t^3 + 1
#define GF_M (GF_L * GF_K)       // 255
#define GF_POINT_UNITS (2 * (GF_K + 1))   // room for products before reduction
#define VL_UNITS 18              // 16-bit digits of a large integer (288 bits)
