#pragma once

#include <cstdint>

// The audio thread's PCM output: made and initialised once for the sample
// rate and kept in the main context; then fed 16-bit stereo blocks.

// 0, or -1 when the output cannot be made or initialised (logged).
int open_pcm_output(int sample_rate);
// Plays `frames` frames of `data` (scaled in place); the frames written.
int play_pcm_block(uint8_t* data, int frames);
// A block not played, as the speaker is behind: only the restream takes it.
void skip_pcm_block(const uint8_t* data, int frames);
