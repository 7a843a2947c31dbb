// The kinds of fax modem the T.30 machines choose from, and what each kind is: its name, bit
// rate, training time and how T.38 carries it.
#pragma once

enum fax_modem_kind {
  FAX_MODEM_V21 = 0,
  FAX_MODEM_V27_2400,
  FAX_MODEM_V27_4800,
  FAX_MODEM_V29_4800,
  FAX_MODEM_V29_7200,
  FAX_MODEM_V29_9600,
  FAX_MODEM_V17_7200_LONG,
  FAX_MODEM_V17_7200_SHORT,
  FAX_MODEM_V17_9600_LONG,
  FAX_MODEM_V17_9600_SHORT,
  FAX_MODEM_V17_12000_LONG,
  FAX_MODEM_V17_12000_SHORT,
  FAX_MODEM_V17_14400_LONG,
  FAX_MODEM_V17_14400_SHORT,
  FAX_MODEM_END, // ends the T.30 machines' modem tables
};

// Properties of a kind; an unknown kind is "NIL!!!" with rate 0, training 0 and no T.38 types.
int fax_modem_bit_rate(int kind);
int fax_modem_training_ms(int kind);
const char* fax_modem_name(int kind);
// The T.38 data type of the kind's data, or -1 when T.38 has none.
int fax_modem_data_type(int kind);
// The T.38 indicator that announces the kind's training, or -1 when none is sent.
int fax_modem_training_indicator(int kind);
