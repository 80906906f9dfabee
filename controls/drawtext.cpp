/*
 * Lays out text and then either measures it or draws it with a painter. DrawText strips the '&'
 * marks, splits the text at line breaks, wraps each piece if asked, and passes the resulting lines
 * to one of the two endings. Both take their widths from Layout::Positions, so a measured
 * rectangle agrees with what is drawn. The underline marks travel with each piece of text as
 * indices.
 */
#include "controls/drawtext.h"

#include <QFontMetrics>
#include <QPainter>

#include <vector>

namespace {

// The indices count from the start of this Text, so whatever cuts a line must shift them, as Slice
// does.
struct Line {
    QString Text;
    std::vector<int> Underlined;  // indices into Text
};

// Takes the '&' marks out of Text and records which characters they mark.
Line StripPrefixes(const QString& Text)
{
    Line Result;
    for (qsizetype I = 0; I < Text.size(); ++I) {
        if (Text[I] != u'&') {
            Result.Text += Text[I];
            continue;
        }
        if (++I == Text.size())
            break;  // a trailing mark has nothing to underline
        // "A&&B&C" becomes "A&BC" with index 3 recorded: the doubled mark leaves a plain '&', and
        // C is about to be appended at position 3.
        if (Text[I] != u'&')
            Result.Underlined.push_back(int(Result.Text.size()));
        Result.Text += Text[I];
    }
    return Result;
}

Line Slice(const Line& From, qsizetype Start, qsizetype Count)
{
    Line Result{From.Text.mid(Start, Count), {}};
    // Marks outside the range are dropped, so an '&' before a line break or before a space skipped
    // in wrapping underlines nothing.
    for (int U : From.Underlined)
        if (U >= Start && U < Start + Count)
            Result.Underlined.push_back(int(U - Start));
    return Result;
}

std::vector<Line> SplitLines(const Line& All)
{
    std::vector<Line> Lines;
    qsizetype Start = 0;
    const QString& T = All.Text;
    // Running one past the last character closes the final line: empty text gives one empty line,
    // and "a\n" gives two lines.
    for (qsizetype I = 0; I <= T.size(); ++I) {
        if (I < T.size() && T[I] != u'\r' && T[I] != u'\n')
            continue;
        Lines.push_back(Slice(All, Start, I - Start));
        if (I + 1 < T.size() && T[I] == u'\r' && T[I + 1] == u'\n')
            ++I;
        Start = I + 1;
    }
    return Lines;
}

class Layout {
public:
    // A tab width of 0 means tabs are ordinary characters. IsTab checks for it, which also keeps
    // Positions from dividing by zero.
    Layout(const QFontMetrics& Metrics, bool ExpandTabs)
        : FMetrics(Metrics), FTab(ExpandTabs ? 8 * Metrics.averageCharWidth() : 0)
    {
    }

    // X of each character's left edge, and of the end of the text last.
    std::vector<int> Positions(const QString& Text) const
    {
        // Holds one entry more than there are characters, so X[U + 1] exists for the last
        // character and back() works on empty text.
        std::vector<int> X{0};
        int Pos = 0;
        int RunX = 0;
        qsizetype Run = 0;
        for (qsizetype I = 0; I < Text.size(); ++I) {
            if (IsTab(Text[I])) {
                // Moves to the next stop strictly to the right: with stops every 48 pixels, both
                // 48 and 50 go to 96.
                Pos = RunX = (Pos / FTab + 1) * FTab;
                Run = I + 1;
            } else {
                // Measured from the run's start so that kerning counts.
                Pos = RunX + FMetrics.horizontalAdvance(Text.mid(Run, I - Run + 1));
            }
            X.push_back(Pos);
        }
        return X;
    }

    bool IsTab(QChar C) const { return FTab > 0 && C == u'\t'; }

    int Width(const QString& Text) const { return Positions(Text).back(); }

    // Breaks at spaces so that each line fits Limit; a word wider than
    // Limit keeps a line of its own.
    std::vector<Line> Wrap(const Line& L, int Limit) const
    {
        std::vector<Line> Result;
        const QString& T = L.Text;
        qsizetype Start = 0;
        while (true) {
            qsizetype End = Start;  // end of the last word that fits
            qsizetype Next = Start;
            while (Next < T.size()) {
                qsizetype WordEnd = Next;
                while (WordEnd < T.size() && T[WordEnd] == u' ')
                    ++WordEnd;
                while (WordEnd < T.size() && T[WordEnd] != u' ')
                    ++WordEnd;
                // The first word is taken whatever its width, so each round moves forward and the
                // loop ends. With characters 10 wide and a Limit of 70, "one two three" gives "one
                // two", exactly 70, and then "three".
                if (End > Start && Width(T.mid(Start, WordEnd - Start)) > Limit)
                    break;
                End = Next = WordEnd;
            }
            // An empty paragraph also gets here, with End equal to Start, and so keeps its blank
            // line.
            Result.push_back(Slice(L, Start, End - Start));
            if (End >= T.size())
                return Result;
            Start = End;
            while (Start < T.size() && T[Start] == u' ')
                ++Start;
            // Trailing spaces that did not fit are dropped instead of making an empty line.
            if (Start >= T.size())
                return Result;
        }
    }

private:
    // Only a reference, so the metrics must outlive the Layout.
    const QFontMetrics& FMetrics;
    int FTab;
};

}  // namespace

int DrawText(QPainter& Canvas, const QString& Text, TRect& R, unsigned Flags)
{
    const QFontMetrics Metrics(Canvas.font());
    const Layout Lay(Metrics, Flags & DT_EXPANDTABS);
    const Line All = (Flags & DT_NOPREFIX) ? Line{Text, {}} : StripPrefixes(Text);

    std::vector<Line> Lines;
    for (const Line& Para : SplitLines(All)) {
        if (Flags & DT_WORDBREAK) {
            // R's width is the limit when measuring too, so with DT_WORDBREAK the caller must set
            // Left and Right before a DT_CALCRECT call.
            for (Line& L : Lay.Wrap(Para, R.Right - R.Left))
                Lines.push_back(std::move(L));
        } else {
            Lines.push_back(Para);
        }
    }

    const int LineHeight = Metrics.height();
    const int Height = int(Lines.size()) * LineHeight;
    if (Flags & DT_CALCRECT) {
        int Widest = 0;
        for (const Line& L : Lines)
            Widest = std::max(Widest, Lay.Width(L.Text));
        R.Right = R.Left + Widest;
        R.Bottom = R.Top + Height;
        return Height;
    }

    Canvas.save();
    Canvas.setClipRect(R.ToQRect(), Qt::IntersectClip);
    // Glyphs in the pen's colour only, as the system routine drew them.
    QFont Font = Canvas.font();
    Font.setStyleStrategy(QFont::StyleStrategy(Font.styleStrategy() | QFont::NoAntialias));
    Canvas.setFont(Font);
    int Y = R.Top;
    for (const Line& L : Lines) {
        const std::vector<int> X = Lay.Positions(L.Text);
        const int W = X.back();
        int Left = R.Left;
        // A line wider than R starts left of it and is clipped at both ends: 120 in a width of 100
        // starts at -10.
        if (Flags & DT_CENTER)
            Left = R.Left + (R.Right - R.Left - W) / 2;
        else if (Flags & DT_RIGHT)
            Left = R.Right - W;
        // Draw run by run so that tabs land on their stops.
        qsizetype Run = 0;
        for (qsizetype I = 0; I <= L.Text.size(); ++I) {
            if (I < L.Text.size() && !Lay.IsTab(L.Text[I]))
                continue;
            // Painter text is placed by its baseline, hence the ascent added to the line's top.
            if (I > Run)
                Canvas.drawText(Left + X[Run], Y + Metrics.ascent(), L.Text.mid(Run, I - Run));
            Run = I + 1;
        }
        for (int U : L.Underlined) {
            const int Base = Y + Metrics.ascent() + Metrics.underlinePos();
            Canvas.fillRect(Left + X[U], Base, X[U + 1] - X[U], std::max(1, Metrics.lineWidth()),
                            Canvas.pen().color());
        }
        Y += LineHeight;
    }
    Canvas.restore();
    return Height;
}
