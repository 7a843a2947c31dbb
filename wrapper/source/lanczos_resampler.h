// Lanczos-3 resampling of 8-bit grey samples along one axis, and the two-pass scaling of a whole
// plane built on it (fax pages brought to 200 dpi before they are sent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class LanczosResampler {
public:
  // `keep`, when not negative and smaller than destinationSize, sets up only the first `keep`
  // destination samples (with the taps a whole resampler has for them): the others are never
  // asked for, and a page enlarged a hundredfold then costs nothing for what is cut away.
  LanczosResampler(int sourceSize, int destinationSize, int keep = -1);
  // `input` holds sourceSize samples `inStride` apart; `output` gets the destination samples set
  // up, `outStride` apart.
  // `count`, when not negative, stops after that many samples (the first of the destination).
  void ResampleRow(const std::uint8_t* input, std::uint8_t* output, int inStride = 1,
                   int outStride = 1, int count = -1) const;
  // Resamples across rows: `input` holds sourceSize rows of `width` samples, `output` gets
  // destination row `o`, the same samples as ResampleRow down every column, computed a row at a
  // time so that memory is walked in order. `flat`, when given, holds for every input row its
  // one value (-1 when its samples differ): a row drawn only from rows of one value each is one
  // value too, computed once.
  void ResampleRowAt(const std::uint8_t* input, int width, int o, std::uint8_t* output,
                     const int* flat = nullptr) const;
  // How many source samples, from the first, the first `count` destination samples draw on.
  int SourceNeeded(int count) const;

private:
  struct Taps {
    int first;  // source sample of the first weight
    int count;  // weights
    int offset; // of the first weight in weights_
    float total;
    bool normalise;
  };
  // The sample a sum of weighted samples makes (normalised where the weights do not add to 1).
  static std::uint8_t Clamp(const Taps& t, float sum);

  std::vector<Taps> taps_;
  std::vector<float> weights_;
};

// The two-pass scaling of one plane (sourceWidth x sourceHeight) to destinationWidth x
// destinationHeight, rows first, then columns, of which only the top-left part keepWidth x
// keepHeight is made (a row at a time, from the source rows it draws on), with the same samples
// as a whole scaling would give there. The source must outlive the scaler.
class PlaneScaler {
public:
  PlaneScaler(const std::uint8_t* source, int sourceHeight, int sourceWidth, int destinationWidth,
              int destinationHeight, int keepWidth, int keepHeight);
  // The first pass over the source rows the kept rows need; false when the sizes are not
  // positive or memory runs out.
  bool Prepare();
  int width() const { return width_; }
  int height() const { return height_; }
  // Row `o` (< height()) of the scaled plane, width() samples.
  void Row(int o, std::uint8_t* out) const;

private:
  const std::uint8_t* source_;
  int sourceHeight_;
  int sourceWidth_;
  int width_;
  int height_;
  bool valid_;
  LanczosResampler horizontal_;
  LanczosResampler vertical_;
  std::vector<std::uint8_t> temporary_; // first pass: the needed source rows, width_ each
  std::vector<int> flat_;               // per row of temporary_: its one value, or -1
};

// Scales one plane (sourceWidth x sourceHeight) to destinationWidth x destinationHeight: rows
// first, then columns. `step` is asked once between the passes; false stops the scaling.
// `keepWidth` and `keepHeight`, when positive and smaller, keep only that top-left part of the
// scaled plane (rows keepWidth long): only it is computed, from the source it draws on, with the
// same samples as a whole scaling would give there.
bool ScaleImage(const std::uint8_t* source, int sourceHeight, int sourceWidth,
                std::vector<std::uint8_t>& destination, int destinationWidth, int destinationHeight,
                const std::function<bool()>& step, int keepWidth = 0, int keepHeight = 0);
