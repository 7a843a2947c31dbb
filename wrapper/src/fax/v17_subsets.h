// The nearest point of each of the eight trellis subsets of a V.17 constellation (the subset is
// a label's three low bits) to a received point, for the receiver's Viterbi decoder. The rule it
// keeps: the point and distance are exactly those a search of every point finds, the distance
// the plain single-precision sum dr dr + di di, the nearest the first of equals in label order,
// a distance that is not a number never counting and a subset without any below V17_FAR keeping
// V17_FAR and its first point. A table of the plane in small squares names for each square the
// few points of each subset that can be nearest anywhere in it (rounding included); only a
// received point outside the table's square measures every point.
#pragma once

#include <immintrin.h>

constexpr float V17_FAR = 1e30f;

// The subsets in the lanes of the results: 0 2 4 6 in the first vector, 1 3 5 7 in the second
// (the even ones lead into the trellis states 0 to 3, the odd ones into 4 to 7).
constexpr int V17_SUBSET_OF_LANE[8] = {0, 2, 4, 6, 1, 3, 5, 7};

struct v17_subsets;

// The tables of the constellation of 7200, 9600, 12000 or 14400 bit/s (any other rate: 14400),
// built on first use (safe when two receivers start at once) and shared.
const v17_subsets& v17_subsets_for(int bitRate);

// distance[h] and label[h] receive the lanes of the subsets named by V17_SUBSET_OF_LANE.
void v17_nearest_in_subsets(const v17_subsets& t, float zr, float zi, __m128 distance[2],
                            __m128i label[2]);
// The same by measuring every point, as the tables must find it.
void v17_nearest_in_subsets_by_search(const v17_subsets& t, float zr, float zi, __m128 distance[2],
                                      __m128i label[2]);
