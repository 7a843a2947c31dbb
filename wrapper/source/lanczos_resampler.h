// Lanczos-3 resampling of 8-bit grey samples along one axis, and the two-pass scaling of a whole
// plane built on it (fax pages brought to 200 dpi before they are sent).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class LanczosResampler {
public:
  LanczosResampler(int sourceSize, int destinationSize);
  // `input` holds sourceSize samples `inStride` apart; `output` gets destinationSize samples
  // `outStride` apart.
  // `count`, when not negative, stops after that many samples (the first of the destination).
  void ResampleRow(const std::uint8_t* input, std::uint8_t* output, int inStride = 1,
                   int outStride = 1, int count = -1) const;
  // Resamples across rows: `input` holds sourceSize rows of `width` samples, `output` gets the
  // first `count` of the destinationSize rows. The same samples as ResampleRow down every column,
  // computed a row at a time so that memory is walked in order.
  void ResampleRows(const std::uint8_t* input, int width, std::uint8_t* output, int count) const;
  // How many source samples, from the first, the first `count` destination samples draw on.
  int SourceNeeded(int count) const;

private:
  struct Taps {
    int first;
    std::vector<float> weights;
    float total;
    bool normalise;
  };
  // The sample a sum of weighted samples makes (normalised where the weights do not add to 1).
  static std::uint8_t Clamp(const Taps& t, float sum);

  std::vector<Taps> taps_;
};

// Scales one plane (sourceWidth x sourceHeight) to destinationWidth x destinationHeight: rows
// first, then columns. `step` is asked once between the passes; false stops the scaling.
// `keepWidth` and `keepHeight`, when positive and smaller, keep only that top-left part of the
// scaled plane (rows keepWidth long): only it is computed, from the source it draws on, with the
// same samples as a whole scaling would give there.
bool ScaleImage(const std::uint8_t* source, int sourceHeight, int sourceWidth,
                std::vector<std::uint8_t>& destination, int destinationWidth, int destinationHeight,
                const std::function<bool()>& step, int keepWidth = 0, int keepHeight = 0);
