// Draws every picture of the built-in skin: one strip per image list (pictures left to right)
// and one file per stored picture. Magenta ($FF00FF) marks what is cut away or left out.
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Paints button strips, window backgrounds and icons off screen with Qt and writes them as PNG
// files. Buttons start as a list of FaceRecipe entries, which FaceStrip turns into one wide image
// through DrawFace and DrawGlyph; an entry's place in the list is its index in the strip, so the
// order in main matters. Other pictures are painted straight onto a magenta Canvas, or smoothly
// onto a transparent Clear image that Matte then makes opaque. Save writes to g_out, which main
// must set first.
const QColor kKey(255, 0, 255);
const QColor kInk(0x33, 0x44, 0x66);    // glyphs on light faces
const QColor kAccent(0x55, 0x71, 0xA6); // steel blue of the skin's frames
const QColor kGreen(0x2E, 0x9E, 0x5B);
const QColor kRed(0xD6, 0x45, 0x41);
const QColor kAmber(0xE8, 0xA3, 0x2E);
const QColor kOrange(0xE6, 0x7E, 0x22);
const QColor kBlue(0x4A, 0x7B, 0xC8);
const QColor kFrame(0x8C, 0x96, 0xA8);

// The order is part of the strip layout: AddStates counts up from 0, so 3 states mean Normal,
// Hover and Pressed, and 4 add Disabled.
enum State { Normal, Hover, Pressed, Disabled };

QString g_out;

// Flattens the picture to opaque RGB before writing, so any transparency must have been resolved
// by Matte beforehand. A failed write is reported and the remaining pictures are still drawn.
void Save(const QImage& image, const QString& name) {
  const QString path = g_out + "/" + name + ".png";
  if (!image.convertToFormat(QImage::Format_RGB32).save(path)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
  }
}

QColor Shade(const QColor& c, int state) {
  switch (state) {
  case Hover:
    return c.lighter(112);
  case Pressed:
    return c.darker(118);
  case Disabled: {
    // Mixes one part of the colour's grey with two parts of a light blue-grey, so disabled buttons
    // look alike whatever their base. kGreen has grey 109 and becomes (169, 169, 172); kRed has
    // grey 118 and becomes (172, 172, 175).
    const int g = qGray(c.rgb());
    return QColor((g + 2 * 0xC8) / 3, (g + 2 * 0xC8) / 3, (g + 2 * 0xCC) / 3);
  }
  default:
    return c;
  }
}

// A rounded button face on magenta, its outline drawn without smoothing so crop mode cuts
// exactly along it.
void DrawFace(QPainter& p, const QRect& r, int state, const QColor& base, int radius) {
  // FaceStrip uses one painter for all its faces, so the pen, brush and hints set here are put
  // back at the end.
  p.save();
  p.fillRect(r, kKey);
  p.setRenderHint(QPainter::Antialiasing, false);
  QPainterPath path;
  // The outline is one pixel wide and is drawn along the path, so the path ends a pixel early on
  // the right and at the bottom. On a face 15 wide it runs from 0 to 14; without the -1 it would
  // spill into the next face of the strip.
  path.addRoundedRect(QRectF(r).adjusted(0, 0, -1, -1), radius, radius);
  const QColor c = Shade(base, state);
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  // Pressed turns the gradient round, darker at the top and lighter at the bottom, which makes the
  // face look pushed in.
  g.setColorAt(0, state == Pressed ? c.darker(106) : c.lighter(118));
  g.setColorAt(1, state == Pressed ? c.lighter(104) : c.darker(104));
  p.setPen(QPen(state == Disabled ? QColor(0xA8, 0xAC, 0xB4) : c.darker(135), 1));
  p.setBrush(g);
  p.drawPath(path);
  // A soft top highlight line.
  p.setPen(QColor(255, 255, 255, state == Pressed ? 40 : 110));
  // Starts and ends one radius in from the sides, so the line never crosses the rounded corners
  // into the magenta.
  p.drawLine(r.left() + radius, r.top() + 1, r.right() - radius, r.top() + 1);
  p.restore();
}

// Disabled wins over onColour: such a face is grey whatever its base, so its glyph is the same
// pale tone everywhere. Otherwise coloured faces get white and light ones kInk.
QColor GlyphColor(int state, bool onColour) {
  if (state == Disabled) {
    return QColor(0xF4, 0xF5, 0xF7);
  }
  return onColour ? QColor(Qt::white) : kInk;
}

using Glyph = std::function<void(QPainter&, const QRectF&, const QColor&)>;

// Draws in coordinates around the centre of r, with s as half the shorter side, so the shape
// scales with the box and turns about its middle. At angle 0 both ends of the receiver point down.
// Positive angles turn clockwise, so the usual -20 tilts it to the left. Smoothing is left as the
// caller set it.
void Handset(QPainter& p, const QRectF& r, const QColor& c, double angle) {
  p.save();
  p.translate(r.center());
  p.rotate(angle);
  const double s = std::min(r.width(), r.height()) / 2.0;
  QPainterPath path;
  path.moveTo(-s, -s * 0.25);
  path.cubicTo(-s * 0.4, -s * 0.75, s * 0.4, -s * 0.75, s, -s * 0.25);
  path.lineTo(s * 0.95, s * 0.2);
  path.lineTo(s * 0.45, s * 0.25);
  path.lineTo(s * 0.4, -s * 0.05);
  path.cubicTo(s * 0.1, -s * 0.18, -s * 0.1, -s * 0.18, -s * 0.4, -s * 0.05);
  path.lineTo(-s * 0.45, s * 0.25);
  path.lineTo(-s * 0.95, s * 0.2);
  path.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawPath(path);
  p.restore();
}

void Text(QPainter& p, const QRectF& r, const QColor& c, const QString& text, int px,
          bool bold = true) {
  QFont f("DejaVu Sans");
  // A size in pixels keeps the text the same on every machine; a point size would change with the
  // screen's resolution.
  f.setPixelSize(px);
  f.setBold(bold);
  p.setFont(f);
  p.setPen(c);
  p.drawText(r, Qt::AlignCenter, text);
}

// Also clears the brush, so shapes drawn next are outlines. A glyph that fills something after
// this has to set its brush again, as the address book does.
void Stroke(QPainter& p, const QColor& c, double w) {
  p.setPen(QPen(c, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
}

void Arrow(QPainter& p, const QRectF& r, const QColor& c, bool right) {
  Stroke(p, c, 2.2);
  const double cy = r.center().y();
  // The shaft leaves a fifth of the width free on each side, and the head reaches back 0.28 of the
  // height. In a 10 x 10 box at the origin a right arrow runs from x = 2 to x = 8 at y = 5, and
  // its head lines end at (5.2, 2.2) and (5.2, 7.8).
  const double l = r.left() + r.width() * 0.2, rr = r.right() - r.width() * 0.2;
  p.drawLine(QPointF(l, cy), QPointF(rr, cy));
  const double tip = right ? rr : l;
  const double back = right ? tip - r.height() * 0.28 : tip + r.height() * 0.28;
  p.drawLine(QPointF(tip, cy), QPointF(back, cy - r.height() * 0.28));
  p.drawLine(QPointF(tip, cy), QPointF(back, cy + r.height() * 0.28));
}

// Glyphs by name, drawn inside r.
void DrawGlyph(QPainter& p, const QString& name, const QRectF& r, const QColor& c) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  const QRectF g =
      r.adjusted(r.width() * 0.2, r.height() * 0.2, -r.width() * 0.2, -r.height() * 0.2);
  const double s = std::min(g.width(), g.height());
  const QRectF sq(g.center().x() - s / 2, g.center().y() - s / 2, s, s);
  if (name == "dial" || name == "accept" || name == "text_dial") {
    Handset(p, sq, c, -20);
  } else if (name == "hangup" || name == "reject") {
    // Turned upside down, so the ends of the receiver point up and it can't be taken for the dial
    // glyph.
    Handset(p, sq, c, 180 + 0);
  } else if (name == "hold") {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(sq.left() + s * 0.18, sq.top(), s * 0.22, s), 1.5, 1.5);
    p.drawRoundedRect(QRectF(sq.right() - s * 0.4, sq.top(), s * 0.22, s), 1.5, 1.5);
  } else if (name == "transfer" || name == "forward" || name == "forward_display" ||
             name == "move_right") {
    Arrow(p, sq, c, true);
    if (name == "forward") {
      // A second arrow, a quarter of the square further left, gives forward a double head and
      // tells it apart from transfer.
      Arrow(p, sq.translated(-s * 0.25, 0), c, true);
    }
  } else if (name == "move_left") {
    Arrow(p, sq, c, false);
  } else if (name == "dnd" || name == "ignore") {
    Stroke(p, c, 2.2);
    p.drawEllipse(sq.adjusted(1, 1, -1, -1));
    p.drawLine(QPointF(sq.left() + s * 0.28, sq.center().y()),
               QPointF(sq.right() - s * 0.28, sq.center().y()));
  } else if (name == "vostrel_ready") {
    Stroke(p, c, 2.6);
    p.drawLine(QPointF(sq.left() + s * 0.1, sq.center().y()),
               QPointF(sq.left() + s * 0.4, sq.bottom() - s * 0.15));
    p.drawLine(QPointF(sq.left() + s * 0.4, sq.bottom() - s * 0.15),
               QPointF(sq.right() - s * 0.05, sq.top() + s * 0.15));
  } else if (name == "conference") {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    for (double dx : {-0.28, 0.28}) {
      const double cx = sq.center().x() + dx * s;
      p.drawEllipse(QPointF(cx, sq.top() + s * 0.28), s * 0.18, s * 0.18);
      // Qt measures arcs in sixteenths of a degree, counter-clockwise from three o'clock, so 0 to
      // 180 * 16 is the upper half. The rectangle reaches below the square, but the half that is
      // drawn ends at 0.92 of its height.
      p.drawChord(QRectF(cx - s * 0.3, sq.top() + s * 0.52, s * 0.6, s * 0.8), 0, 180 * 16);
    }
  } else if (name == "voicemail") {
    Stroke(p, c, 2);
    const double rr = s * 0.22;
    p.drawEllipse(QPointF(sq.left() + rr + 1, sq.center().y()), rr, rr);
    p.drawEllipse(QPointF(sq.right() - rr - 1, sq.center().y()), rr, rr);
    p.drawLine(QPointF(sq.left() + rr + 1, sq.center().y() + rr),
               QPointF(sq.right() - rr - 1, sq.center().y() + rr));
  } else if (name == "options") {
    Stroke(p, c, 2);
    p.drawEllipse(sq.center(), s * 0.22, s * 0.22);
    for (int i = 0; i < 8; ++i) {
      // Eight spokes 45 degrees apart, from 0.34 to 0.48 of the size, so they start outside the
      // ring of radius 0.22. As y grows downwards, i = 2 is the spoke pointing down.
      const double a = i * M_PI / 4;
      p.drawLine(QPointF(sq.center().x() + std::cos(a) * s * 0.34,
                         sq.center().y() + std::sin(a) * s * 0.34),
                 QPointF(sq.center().x() + std::cos(a) * s * 0.48,
                         sq.center().y() + std::sin(a) * s * 0.48));
    }
  } else if (name == "addressbook") {
    Stroke(p, c, 1.8);
    p.drawRoundedRect(sq.adjusted(s * 0.12, 0, -s * 0.12, 0), 2, 2);
    // Stroke left a pen and no brush, for the outline of the book. The head and shoulders inside
    // are filled shapes, so both are switched over.
    p.setBrush(c);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(sq.center().x(), sq.top() + s * 0.38), s * 0.13, s * 0.13);
    p.drawChord(QRectF(sq.center().x() - s * 0.24, sq.top() + s * 0.56, s * 0.48, s * 0.5), 0,
                180 * 16);
  } else if (name == "history") {
    Stroke(p, c, 2);
    p.drawEllipse(sq.adjusted(1, 1, -1, -1));
    p.drawLine(sq.center(), QPointF(sq.center().x(), sq.top() + s * 0.22));
    p.drawLine(sq.center(), QPointF(sq.center().x() + s * 0.22, sq.center().y()));
  } else if (name == "fax") {
    Stroke(p, c, 1.8);
    p.drawRect(QRectF(sq.left() + s * 0.22, sq.top(), s * 0.56, s * 0.4));
    p.drawRoundedRect(QRectF(sq.left(), sq.top() + s * 0.38, s, s * 0.45), 2, 2);
    p.drawLine(QPointF(sq.left() + s * 0.2, sq.bottom()),
               QPointF(sq.right() - s * 0.2, sq.bottom()));
  } else if (name == "browse") {
    // Uses the full box r rather than sq, because the font size is taken from the whole face
    // height.
    Text(p, r, c, QStringLiteral("…"), int(r.height() * 0.5));
  } else if (name == "speaker" || name == "speaker_off") {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    QPolygonF cone;
    cone << QPointF(sq.left(), sq.center().y() - s * 0.18)
         << QPointF(sq.left() + s * 0.25, sq.center().y() - s * 0.18)
         << QPointF(sq.left() + s * 0.55, sq.top()) << QPointF(sq.left() + s * 0.55, sq.bottom())
         << QPointF(sq.left() + s * 0.25, sq.center().y() + s * 0.18)
         << QPointF(sq.left(), sq.center().y() + s * 0.18);
    p.drawPolygon(cone);
    Stroke(p, name == "speaker_off" ? kRed : c, 1.4);
    // The muted speaker gets a red cross in the place where the other one has its sound wave, so
    // the two differ in shape as well as in colour.
    if (name == "speaker_off") {
      p.drawLine(QPointF(sq.left() + s * 0.7, sq.top() + s * 0.3),
                 QPointF(sq.right(), sq.bottom() - s * 0.3));
      p.drawLine(QPointF(sq.left() + s * 0.7, sq.bottom() - s * 0.3),
                 QPointF(sq.right(), sq.top() + s * 0.3));
    } else {
      // From -50 degrees over a span of 100, so the arc bulges to the right and is centred on
      // three o'clock.
      p.drawArc(QRectF(sq.left() + s * 0.4, sq.top() + s * 0.2, s * 0.45, s * 0.6), -50 * 16,
                100 * 16);
    }
  } else if (name == "microphone" || name == "microphone_off") {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(sq.center().x() - s * 0.16, sq.top(), s * 0.32, s * 0.6), s * 0.16,
                      s * 0.16);
    Stroke(p, c, 1.4);
    // Starts at 180 degrees and covers the lower half, a cradle under the capsule. The line below
    // it is the stand.
    p.drawArc(QRectF(sq.center().x() - s * 0.3, sq.top() + s * 0.2, s * 0.6, s * 0.55), 180 * 16,
              180 * 16);
    p.drawLine(QPointF(sq.center().x(), sq.top() + s * 0.75),
               QPointF(sq.center().x(), sq.bottom()));
    if (name == "microphone_off") {
      Stroke(p, kRed, 1.6);
      p.drawLine(sq.topLeft(), sq.bottomRight());
    }
  } else if (name == "register") {
    Stroke(p, c, 2.2);
    // Starts at 120 degrees and spans 300, so it ends at 420, which is 60 again. The gap from 60
    // to 120 lies at the top, where the next line puts the upright stroke.
    p.drawArc(sq.adjusted(1, 2, -1, 0), 120 * 16, 300 * 16);
    p.drawLine(QPointF(sq.center().x(), sq.top()), QPointF(sq.center().x(), sq.center().y()));
  } else if (name == "dtmf") {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        // Dots 2 pixels wide, 3 apart, starting 2 pixels in, so they cover 2 to 10 and leave an
        // even margin on a 12-pixel face. These offsets don't scale with r.
        p.drawRect(QRectF(r.left() + 2 + i * 3, r.top() + 2 + j * 3, 2, 2));
      }
    }
  } else if (name == "quickdial") {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    QPolygonF tri;
    tri << QPointF(r.left() + 4, r.top() + 3) << QPointF(r.right() - 3, r.center().y())
        << QPointF(r.left() + 4, r.bottom() - 3);
    p.drawPolygon(tri);
  } else if (name == "close") {
    Stroke(p, c, 1.6);
    // Fixed offsets again: on a 15-pixel face the cross runs from 4.5 to 10.5 in both directions.
    p.drawLine(QPointF(r.left() + 4.5, r.top() + 4.5), QPointF(r.right() - 4.5, r.bottom() - 4.5));
    p.drawLine(QPointF(r.left() + 4.5, r.bottom() - 4.5), QPointF(r.right() - 4.5, r.top() + 4.5));
  } else if (name == "minimize") {
    Stroke(p, c, 1.6);
    p.drawLine(QPointF(r.left() + 4.5, r.bottom() - 5), QPointF(r.right() - 4.5, r.bottom() - 5));
  } else {
    // The keypad relies on this branch: names such as "*", "7" or "A" match no glyph and are drawn
    // as their own label. A misspelled glyph name ends up here too and shows as text on the
    // button.
    Text(p, r, c, name, int(r.height() * 0.48));
  }
  p.restore();
}

// A strip of faces: for each (glyph, base colour, state list).
struct FaceRecipe {
  QString glyph;
  QColor base;
  int state;
  bool onColour;
};

// Puts face i at x = i * w, so a reader of the strip finds it by its index alone. The 27 call
// buttons of 48 x 32 make a strip of 1296 x 32.
QImage FaceStrip(int w, int h, const std::vector<FaceRecipe>& faces, int radius) {
  QImage strip(w * int(faces.size()), h, QImage::Format_RGB32);
  strip.fill(kKey);
  QPainter p(&strip);
  for (size_t i = 0; i < faces.size(); ++i) {
    const QRect r(int(i) * w, 0, w, h);
    const FaceRecipe& f = faces[i];
    DrawFace(p, r, f.state, f.base, radius);
    DrawGlyph(p, f.glyph,
              QRectF(r).translated(f.state == Pressed ? 0.5 : 0, f.state == Pressed ? 0.5 : 0),
              GlyphColor(f.state, f.onColour));
  }
  return strip;
}

// Appends the first count states in enum order, so a glyph that starts at index n has Hover at n +
// 1 and Pressed at n + 2.
void AddStates(std::vector<FaceRecipe>& out, const QString& glyph, const QColor& base,
               bool onColour, int count) {
  for (int s = 0; s < count; ++s) {
    out.push_back({glyph, base, s, onColour});
  }
}

const QColor kLight(0xF2, 0xF4, 0xF8);

// Slices of a three-part button: left and right ends (w wide) and a 1-pixel middle.
void SliceStrips(int endW, int h, const std::vector<std::pair<QColor, int>>& faces, QImage& ends,
                 QImage& middles, int radius) {
  // Both images are replaced, whatever they held. They are not filled first, because the pieces
  // copied below cover every column.
  ends = QImage(endW * 2 * int(faces.size()), h, QImage::Format_RGB32);
  middles = QImage(int(faces.size()), h, QImage::Format_RGB32);
  int i = 0;
  for (const auto& [base, state] : faces) {
    // Draw a whole face 2 * endW + 1 wide, then cut it into left, middle and right.
    QImage whole(2 * endW + 1, h, QImage::Format_RGB32);
    QPainter p(&whole);
    // For endW = 7 the whole face is 15 wide: columns 0 to 6 are the left end, 7 is the middle and
    // 8 to 14 are the right end. Face i puts its ends at 14 * i and 14 * i + 7 and its middle at
    // column i. The single middle column can be repeated to any width because the face changes
    // from top to bottom, not from left to right.
    DrawFace(p, whole.rect(), state, base, radius);
    p.end();
    // An image can have one active painter at a time. These two are closed at the end of each
    // round, which lets the next round open the images again.
    QPainter e(&ends);
    e.drawImage(QPoint(i * 2 * endW, 0), whole.copy(0, 0, endW, h));
    e.drawImage(QPoint(i * 2 * endW + endW, 0), whole.copy(endW + 1, 0, endW, h));
    QPainter m(&middles);
    m.drawImage(QPoint(i, 0), whole.copy(endW, 0, 1, h));
    ++i;
  }
}

// A body on magenta with rounded corners.
void Body(QPainter& p, const QRect& r, int radius, const QColor& top, const QColor& bottom) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing, false);
  QPainterPath path;
  path.addRoundedRect(QRectF(r).adjusted(0, 0, -1, -1), radius, radius);
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  g.setColorAt(0, top);
  g.setColorAt(1, bottom);
  p.setPen(kFrame);
  p.setBrush(g);
  p.drawPath(path);
  p.restore();
}

// Smoothing is fine here because a well lies inside a body: its edge pixels blend with the body's
// colours and not with the key colour.
void Well(QPainter& p, const QRect& r, const QColor& top, const QColor& bottom) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  g.setColorAt(0, top);
  g.setColorAt(1, bottom);
  p.setPen(QColor(0xA9, 0xB7, 0xCF));
  p.setBrush(g);
  // The half-pixel inset puts the one-pixel outline on pixel centres, so its straight sides stay
  // sharp in spite of the smoothing.
  p.drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
  p.restore();
}

QImage Canvas(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  // A new QImage holds undefined pixels, so the fill is needed for more than the colour.
  image.fill(kKey);
  return image;
}

// A picture drawn with smoothing on a transparent ground, made opaque over the colour it will be
// seen on; pixels mostly outside the shape become magenta, so masks leave them out cleanly.
QImage Matte(const QImage& drawn, const QColor& ground) {
  QImage out(drawn.size(), QImage::Format_RGB32);
  const QImage argb = drawn.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < argb.height(); ++y) {
    for (int x = 0; x < argb.width(); ++x) {
      const QRgb p = argb.pixel(x, y);
      const int a = qAlpha(p);
      // Below 96 of 255, about 38% coverage, a pixel counts as outside. The threshold leaves no
      // half-magenta pixels: each one is either the pure key colour or a mix with the ground.
      if (a < 96) {
        out.setPixel(x, y, kKey.rgb());
        continue;
      }
      // Blends by coverage. A channel of 85 at alpha 128 over a ground of 230 gives (85 * 128 +
      // 230 * 127) / 255 = 157; at alpha 255 the drawn colour comes through unchanged.
      const auto mix = [a](int c, int g) { return (c * a + g * (255 - a)) / 255; };
      out.setPixel(x, y,
                   qRgb(mix(qRed(p), ground.red()), mix(qGreen(p), ground.green()),
                        mix(qBlue(p), ground.blue())));
    }
  }
  return out;
}

// The start for pictures that go through Matte: unlike Canvas it keeps an alpha channel, from
// which Matte learns how much of each pixel is covered.
QImage Clear(int w, int h) {
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  return image;
}

const QColor kBodyTop(0xFA, 0xFB, 0xFD), kBodyBottom(0xE4, 0xE9, 0xF1);
const QColor kLcdTop(0xEE, 0xF3, 0xFA), kLcdBottom(0xD5, 0xE1, 0xF1);

// The program's icon for the desktop (menus, launchers, software centres): the tray icon's disc
// and handset, smoothed on a transparent ground, one file per size of the hicolor theme.
void DrawAppIcons(const QString& themeFolder) {
  for (const int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
    QImage img = Clear(size, size);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QLinearGradient g(0, 0, 0, size);
    g.setColorAt(0, kAccent.lighter(118));
    g.setColorAt(1, kAccent.darker(112));
    p.setBrush(g);
    // The margin grows with the icon, from half a pixel at 16 to 16 pixels at 512, so the disc has
    // the same proportions in every size.
    const double inset = size / 32.0;
    p.drawEllipse(QRectF(inset, inset, size - 2 * inset, size - 2 * inset));
    Handset(p, QRectF(size * 0.19, size * 0.19, size * 0.62, size * 0.62), Qt::white, -20);
    p.end();
    // The marker %2 stands twice and one arg fills both, so size 48 gives "48x48". mkpath below
    // also creates missing parent folders.
    const QString folder = QStringLiteral("%1/%2x%2/apps").arg(themeFolder).arg(size);
    QDir().mkpath(folder);
    // Written directly and not through Save, which would drop the transparency these icons need.
    if (!img.save(folder + "/mervak-nimbalo.png")) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(folder));
    }
  }
}

} // namespace

// Arguments: the skin's folder, then (optionally) the folder of the program's hicolor icons.
int main(int argc, char** argv) {
  // Must exist before the first text is drawn, since Qt's fonts need a running QGuiApplication.
  QGuiApplication app(argc, argv);
  // Without an argument the pictures go into the current folder.
  g_out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  if (argc > 2) {
    DrawAppIcons(QString::fromLocal8Bit(argv[2]));
  }
  // The folder has to be there before the first Save, because QImage::save doesn't create it.
  QDir().mkpath(g_out);

  // Caption logo 170 x 19.
  {
    QImage img = Clear(170, 19);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawEllipse(QRectF(2, 2, 15, 15));
    Handset(p, QRectF(5, 5, 9, 9), Qt::white, -20);
    QFont f("DejaVu Sans");
    f.setPixelSize(12);
    f.setBold(true);
    // Letters without smoothing consist of fully covered pixels, so Matte neither thins them nor
    // tints them with the ground.
    f.setStyleStrategy(QFont::NoAntialias);
    p.setFont(f);
    p.setPen(kInk);
    p.drawText(QRectF(22, 0, 148, 19), Qt::AlignVCenter | Qt::AlignLeft, "Mervak");
    p.end();
    Save(Matte(img, QColor(0xE6, 0xE6, 0xE6)), "CaptionsIL");
  }
  // Close button list: 0-1 caption close (normal, pressed); 2-4 close; 5-7 minimize.
  {
    // The first two faces have different base colours, so they are listed by hand; AddStates gives
    // all its entries the same base.
    std::vector<FaceRecipe> f{{"close", kLight, Normal, false}, {"close", kRed, Pressed, true}};
    AddStates(f, "close", kLight, false, 3);
    AddStates(f, "minimize", kLight, false, 3);
    Save(FaceStrip(15, 15, f, 3), "CloseButtonIL");
  }
  {
    std::vector<FaceRecipe> f;
    AddStates(f, "browse", kLight, false, 4);
    Save(FaceStrip(21, 25, f, 3), "BrowseIL");
  }
  {
    // Keypad: *, #, 0..9, A..D; each normal, hover, pressed.
    std::vector<FaceRecipe> f;
    // With three states per key, * starts at index 0, # at 3, digit d at 6 + 3 * d and A at 36.
    // The pressed 5 is therefore 6 + 15 + 2 = 23, and the 16 keys make 48 faces.
    QStringList keys{"*", "#"};
    for (int d = 0; d <= 9; ++d) {
      keys << QString::number(d);
    }
    keys << "A"
         << "B"
         << "C"
         << "D";
    for (const QString& k : keys) {
      AddStates(f, k, kLight, false, 3);
    }
    Save(FaceStrip(37, 32, f, 5), "DTMFIL");
  }
  {
    QImage img = Clear(26, 11);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kInk);
    // One triangle pointing down and one pointing up, each centred in its own 13-pixel half of the
    // image.
    p.drawPolygon(QPolygonF({QPointF(3, 3), QPointF(10, 3), QPointF(6.5, 8)}));
    p.drawPolygon(QPolygonF({QPointF(16, 8), QPointF(23, 8), QPointF(19.5, 3)}));
    p.end();
    Save(Matte(img, QColor(0xF0, 0xF0, 0xF0)), "ArrowIL");
  }
  {
    const std::vector<QColor> lineColours{kBlue, kGreen, kAmber, kRed, kOrange};
    std::vector<std::pair<QColor, int>> faces;
    // The colour is the outer loop, so colour c in state s has index 3 * c + s: amber pressed is 3
    // * 2 + 2 = 8. The 15 faces make the ends strip 210 pixels wide and the middles strip 15.
    for (const QColor& c : lineColours) {
      for (int s = 0; s < 3; ++s) {
        faces.push_back({c, s});
      }
    }
    QImage ends, middles;
    SliceStrips(7, 23, faces, ends, middles, 5);
    Save(ends, "Images7x23IL");
    Save(middles, "Images1x23IL");
  }
  {
    // Standard dialog button: ends 9 x 25 and middles 1 x 25, four states.
    std::vector<std::pair<QColor, int>> faces;
    for (int s = 0; s < 4; ++s) {
      faces.push_back({kLight, s});
    }
    QImage ends, middles;
    SliceStrips(9, 25, faces, ends, middles, 5);
    Save(ends, "Images9x25IL");
    Save(middles, "Images1x25IL");
  }
  {
    // 16 x 16 icons: option tree and conference (0-15), one spare.
    const QStringList icons{"S",
                            "I",
                            "P",
                            "A",
                            "speaker",
                            "options",
                            "",
                            "microphone",
                            "microphone_off",
                            "S+",
                            "I+",
                            "provision",
                            "diag",
                            "network",
                            "fax",
                            "video",
                            ""};
    QImage img = Clear(16 * icons.size(), 16);
    QPainter p(&img);
    for (int i = 0; i < icons.size(); ++i) {
      const QRectF r(i * 16, 0, 16, 16);
      if (icons[i].isEmpty()) {
        continue;
      }
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(kAccent);
      p.drawRoundedRect(r.adjusted(1, 1, -1, -1), 3, 3);
      // These four names have no glyph of their own and borrow one. Without the mapping DrawGlyph
      // would write the whole word into the 16-pixel tile.
      const QString g = icons[i] == "provision" ? "register"
                        : icons[i] == "diag"    ? "history"
                        : icons[i] == "network" ? "transfer"
                        : icons[i] == "video"   ? "dial"
                                                : icons[i];
      // Separates labels from glyph names by length: one or two characters, such as "S+", are
      // written out in a small font.
      if (g.size() <= 2) {
        Text(p, r, Qt::white, g, 9);
      } else {
        // The box is grown to 20 pixels because DrawGlyph takes a margin of 20% on each side; that
        // leaves a 12-pixel glyph centred in the 16-pixel tile.
        DrawGlyph(p, g, r.adjusted(-2, -2, 2, 2), Qt::white);
      }
    }
    p.end();
    Save(Matte(img, QColor(0xF0, 0xF0, 0xF0)), "Icons16x16IL");
  }
  {
    std::vector<FaceRecipe> f;
    AddStates(f, "move_left", kLight, false, 4);
    AddStates(f, "move_right", kLight, false, 4);
    Save(FaceStrip(40, 19, f, 4), "Images40x19IL");
  }
  {
    std::vector<FaceRecipe> f;
    // The two glyphs here are the ones with fixed pixel offsets, made for faces of just this size.
    AddStates(f, "dtmf", kAccent, true, 3);
    AddStates(f, "quickdial", kAccent, true, 3);
    Save(FaceStrip(12, 12, f, 2), "QuckButtonsIL");
  }
  {
    // 53 x 28: accept, reject, ignore, forward display (0-11), spare 12, conference 13-16,
    // voicemail 17-20, options 21-23, spare 24, address book 25-27, spare 28, history 29-31,
    // spare 32, fax 33-36, history blink 37-39, spares 40-43.
    std::vector<FaceRecipe> f;
    AddStates(f, "accept", kGreen, true, 3);
    AddStates(f, "reject", kRed, true, 3);
    AddStates(f, "ignore", kLight, false, 3);
    AddStates(f, "forward_display", kLight, false, 3);
    // Single Disabled faces like this one fill the spare places. Leaving it out would move
    // conference from 13 to 12 and shift every face after it.
    f.push_back({"forward_display", kLight, Disabled, false});
    AddStates(f, "conference", kLight, false, 4);
    AddStates(f, "voicemail", kLight, false, 4);
    AddStates(f, "options", kLight, false, 3);
    f.push_back({"options", kLight, Disabled, false});
    AddStates(f, "addressbook", kLight, false, 3);
    f.push_back({"addressbook", kLight, Disabled, false});
    AddStates(f, "history", kLight, false, 3);
    f.push_back({"history", kLight, Disabled, false});
    AddStates(f, "fax", kLight, false, 4);
    AddStates(f, "history", kAmber, true, 3);
    for (int i = 0; i < 4; ++i) {
      f.push_back({"", kLight, Disabled, false});
    }
    Save(FaceStrip(53, 28, f, 6), "Images53x28IL");
  }
  {
    std::vector<FaceRecipe> f;
    AddStates(f, "speaker", kLight, false, 3);
    AddStates(f, "speaker_off", kLight, false, 3);
    Save(FaceStrip(17, 19, f, 3), "SpeakerIL");
  }
  {
    std::vector<FaceRecipe> f;
    AddStates(f, "microphone", kLight, false, 3);
    AddStates(f, "microphone_off", kLight, false, 3);
    // A radius of half the face's side turns the rounded square into a circle.
    Save(FaceStrip(22, 22, f, 11), "MicrophoneIL");
  }
  {
    std::vector<FaceRecipe> f;
    AddStates(f, "register", kGreen, true, 3);
    Save(FaceStrip(34, 30, f, 6), "Images34x30IL");
  }
  {
    QImage img = Canvas(6, 21);
    QPainter p(&img);
    DrawFace(p, img.rect(), Normal, kAccent, 2);
    Save(img, "TrackbarThumbIL");
  }
  {
    // Slider groove and its level fill (microphone and speaker share the fill). Drawn without
    // anti-aliasing: the sliders leave out the key colour, and edge pixels blended with it would
    // show as a pink fringe.
    QImage img(138, 21, QImage::Format_RGB32);
    img.fill(kKey);
    QPainter p(&img);
    for (int i = 0; i < 2; ++i) {
      // Columns 1..66, rows 8..13; the corner pixels stay key coloured.
      const QRect groove(i * 69 + 1, 8, 66, 6);
      QLinearGradient g(groove.topLeft(), groove.topRight());
      // The empty groove uses the same colour at both ends and so comes out flat, while the fill
      // runs from light green to amber.
      g.setColorAt(0, i == 0 ? QColor(0xD9, 0xDF, 0xE8) : kGreen.lighter(130));
      g.setColorAt(1, i == 0 ? QColor(0xD9, 0xDF, 0xE8) : kAmber);
      p.fillRect(groove.adjusted(1, 1, -1, -1), g);
      p.setPen(QColor(0xA9, 0xB4, 0xC6));
      // Each border line stops one pixel short of the corners, from column 2 to 65 in the first
      // groove. That leaves the four corner pixels magenta and makes the groove look rounded
      // without smoothing.
      p.drawLine(groove.left() + 1, groove.top(), groove.right() - 1, groove.top());
      p.drawLine(groove.left() + 1, groove.bottom(), groove.right() - 1, groove.bottom());
      p.drawLine(groove.left(), groove.top() + 1, groove.left(), groove.bottom() - 1);
      p.drawLine(groove.right(), groove.top() + 1, groove.right(), groove.bottom() - 1);
    }
    Save(img, "TrackbarSlideIL");
  }
  {
    // 48 x 32 call buttons: dial 0-3, hangup 4-7, hold 8-11, transfer 12-15, dnd 16-19,
    // ready 20-23, forward 24-26.
    std::vector<FaceRecipe> f;
    AddStates(f, "dial", kGreen, true, 4);
    AddStates(f, "hangup", kRed, true, 4);
    AddStates(f, "hold", kLight, false, 4);
    AddStates(f, "transfer", kLight, false, 4);
    AddStates(f, "dnd", kLight, false, 4);
    AddStates(f, "vostrel_ready", kLight, false, 4);
    // Forward has no disabled face. As the last entry it can be one shorter without moving the
    // others.
    AddStates(f, "forward", kLight, false, 3);
    Save(FaceStrip(48, 32, f, 7), "Images48x32IL");
  }

  // Stored pictures.
  {
    QImage img = Canvas(450, 150);
    QPainter p(&img);
    Body(p, img.rect(), 10, kBodyTop, kBodyBottom);
    // The body comes first because it is opaque and would cover the well.
    Well(p, QRect(8, 36, 434, 66), kLcdTop, kLcdBottom);
    p.setPen(QColor(0xD0, 0xD7, 0xE2));
    p.drawLine(12, 105, 437, 105);
    Save(img, "MainBackgroundI");
  }
  {
    QImage img = Canvas(450, 37);
    QPainter p(&img);
    Body(p, img.rect(), 10, kBodyTop, kBodyBottom);
    Well(p, QRect(112, 6, 316, 25), kLcdTop, kLcdBottom);
    Save(img, "SmallMainBackgroundI");
  }
  {
    QImage img = Canvas(450, 130);
    QPainter p(&img);
    Body(p, img.rect(), 10, kBodyTop, kBodyBottom);
    Well(p, QRect(8, 32, 434, 80), kLcdTop, kLcdBottom);
    Save(img, "CallInfoBackgroundI");
  }
  {
    QImage img = Canvas(450, 130);
    QPainter p(&img);
    Body(p, img.rect(), 10, kBodyTop, kBodyBottom);
    Well(p, QRect(36, 34, 378, 40), kLcdTop, kLcdBottom);
    Save(img, "ReactionFormBackgroundI");
  }
  {
    QImage img = Canvas(450, 150);
    QPainter p(&img);
    Body(p, img.rect(), 10, kBodyTop, kBodyBottom);
    // Two wells of equal size: columns 178 to 300 and 306 to 428, with a gap of 5 pixels between
    // them.
    Well(p, QRect(178, 8, 123, 134), QColor(0xF4, 0xF7, 0xFB), QColor(0xE8, 0xEE, 0xF6));
    Well(p, QRect(306, 8, 123, 134), QColor(0xF4, 0xF7, 0xFB), QColor(0xE8, 0xEE, 0xF6));
    Save(img, "DTMFBackgroundI");
  }
  {
    QImage img = Canvas(140, 189);
    QPainter p(&img);
    Body(p, img.rect(), 10, kBodyTop, kBodyBottom);
    Save(img, "QuickDialBackgroundI");
  }
  {
    QImage img = Canvas(450, 52);
    QPainter p(&img);
    Body(p, img.rect(), 10, kBodyTop, kBodyBottom);
    Save(img, "AdditionalMainI");
  }
  {
    // This picture has no magenta at all: the gradient fills the whole rectangle, so the image
    // needs no Canvas or Matte, and smoothing can stay on.
    QImage img(420, 260, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient g(0, 0, 0, 260);
    g.setColorAt(0, QColor(0x6A, 0x8B, 0xC2));
    g.setColorAt(1, QColor(0x3B, 0x55, 0x86));
    p.fillRect(img.rect(), g);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 40));
    // The circle reaches past the top and right edges and is clipped there, leaving a faint curved
    // highlight.
    p.drawEllipse(QPointF(340, 40), 160, 160);
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(40, 90, 64, 64));
    // The box shares its centre, (72, 122), with the white disc, so the receiver stays in the
    // middle when it is tilted.
    Handset(p, QRectF(54, 104, 36, 36), kAccent, -20);
    Text(p, QRectF(120, 90, 280, 64), Qt::white, "Mervak", 40);
    Save(img, "SplashScreenI");
  }
  {
    QImage img = Clear(16, 16);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawEllipse(QRectF(0.5, 0.5, 15, 15));
    Handset(p, QRectF(3, 3, 10, 10), Qt::white, -20);
    // The painter is closed before Matte reads the image, so everything drawn has reached its
    // pixels.
    p.end();
    Save(Matte(img, QColor(0xF0, 0xF0, 0xF0)), "TrayIconI");
  }
  return 0;
}
