/*
 * Drives one modem object that is either a pseudo-modem, when the pseudo flag is set, or a
 * software modem picked by kind. A set-up stores the kind and the bit callback, and the run
 * functions look at the kind again for every block, so a direction must be set up before it is
 * run. Both directions share the one kind field: setting up a reception also changes what
 * fax_modem_tx picks.
 */
#include "fax_modem.h"

#include "v17_rx.h"
#include "v21_modem.h"
#include "v27ter_rx.h"
#include "v29_rx.h"

#include <cstdio>

void fax_modem_tx_init(fax_bit_source_fn source, int longTraining, fax_modem* modem, int kind) {
  modem->kind = kind;
  modem->source = source;
  modem->longTraining = longTraining;
  if (!modem->pseudo && kind == FAX_MODEM_V21) {
    v21_tx_init(modem);
  } else if (!modem->pseudo) {
    fax_line_tx_init(&modem->lineTx, kind, longTraining);
  }
}

void fax_modem_set_tx_audio(fax_modem* modem, int16_t* audio) {
  modem->txAudio = audio;
}

void fax_modem_set_tx_status(fax_modem* modem, fax_tx_status_fn fn, void* user) {
  fax_line_tx_set_status(&modem->lineTx, fn, user);
}

void fax_modem_set_tx_power(fax_modem* modem, float dbm0) {
  fax_line_tx_set_power(&modem->lineTx, dbm0);
}

void fax_modem_rx_init(fax_bit_sink_fn sink, int kind, fax_modem* modem) {
  modem->kind = kind;
  modem->sink = sink;
  if (!modem->pseudo) {
    int family = fax_line_family(kind);
    if (kind == FAX_MODEM_V21) {
      v21_rx_init(modem);
    } else if (family == FAX_FAMILY_V27_2400 || family == FAX_FAMILY_V27_4800) {
      v27ter_rx_init(modem);
    } else if (family == FAX_FAMILY_V29) {
      v29_rx_init(modem);
    } else if (family == FAX_FAMILY_V17) {
      v17_rx_init(modem);
    }
  }
  // Comes after kind and sink are stored, so restart already finds the new values in the modem.
  if (modem->pseudoModem) {
    modem->pseudoModem->restart(modem);
  }
}

void fax_modem_tx_retrain(fax_modem* modem, int kind) {
  modem->kind = kind;
  // The table of kinds gives V.21 no training time, so only the line transmitter starts over; the
  // bit source and longTraining stay as fax_modem_tx_init left them.
  if (!modem->pseudo && kind != FAX_MODEM_V21) {
    // A new transmission of the same rate with the other training (short V.17 for later pages).
    fax_line_tx_init(&modem->lineTx, kind, modem->longTraining);
  }
  if (modem->pseudoModem) {
    modem->pseudoModem->restart(modem);
  }
}

void fax_modem_set_tx_user(fax_modem* modem, void* user) {
  modem->sourceUser = user;
}
void fax_modem_set_rx_user(fax_modem* modem, void* user) {
  modem->sinkUser = user;
}

int fax_modem_tx(fax_modem* modem, int samples) {
  if (modem->pseudo) {
    // A pseudo-modem run is given a sample count but no audio. With no pseudo-modem set the answer
    // is -1, the same as after the end of a transmission.
    return modem->pseudoModem ? modem->pseudoModem->tx(modem, samples) : -1;
  }
  if (modem->kind == FAX_MODEM_V21) {
    return v21_tx(modem, modem->txAudio, samples);
  }
  if (fax_line_family(modem->kind) != FAX_FAMILY_NONE) {
    return fax_line_tx_run(&modem->lineTx, modem->source, modem->sourceUser, modem->txAudio,
                           samples);
  }
  // For a kind outside the table of kinds the printed rate is 0.
  std::fprintf(stderr, "Bad rate - %d\n", fax_modem_bit_rate(modem->kind));
  return -1;
}

int fax_modem_rx(int samples, const int16_t* audio, fax_modem* modem) {
  if (modem->pseudo) {
    return modem->pseudoModem ? modem->pseudoModem->rx(modem, samples) : -1;
  }
  switch (fax_line_family(modem->kind)) {
  case FAX_FAMILY_V27_2400:
  case FAX_FAMILY_V27_4800:
    return v27ter_rx(modem, audio, samples);
  case FAX_FAMILY_V29:
    return v29_rx(modem, audio, samples);
  case FAX_FAMILY_V17:
    return v17_rx(modem, audio, samples);
  default:
    break;
  }
  if (modem->kind == FAX_MODEM_V21) {
    return audio ? v21_rx(modem, audio, samples) : -1;
  }
  std::fprintf(stderr, "Bad rate - %d\n", fax_modem_bit_rate(modem->kind));
  return -1;
}

// A line-audio receiver that has ended its reception or failed its training.
int fax_modem_rx_parked(fax_modem* modem) {
  if (modem->pseudo) {
    return 0;
  }
  switch (fax_line_family(modem->kind)) {
  case FAX_FAMILY_V27_2400:
  case FAX_FAMILY_V27_4800:
    // The three receivers share qam.stage, so its value can only be compared with the constant of
    // the family that the kind selects.
    return modem->qam.stage == V27_RX_PARKED;
  case FAX_FAMILY_V29:
    return modem->qam.stage == V29_RX_PARKED;
  case FAX_FAMILY_V17:
    return modem->qam.stage == V17_RX_PARKED;
  default:
    return 0;
  }
}
