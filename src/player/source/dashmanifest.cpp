#include "player/source/dashmanifest.h"

#include <QRegularExpression>
#include <QXmlStreamReader>
#include <algorithm>
#include <cmath>
#include <utility>

namespace vireon::dash {

namespace {

// What a SegmentTemplate says, inherited from the AdaptationSet by its
// Representations.
struct Template {
    bool present = false;
    QString media;
    QString initialization;
    qint64 timescale = 1;
    qint64 duration = 0;
    qint64 startNumber = 1;
    QList<std::pair<qint64, qint64>> timeline;  // (start, duration) of each segment; start -1: after the last
    QList<qint64> repeats;
    // Kept apart from the list's size: a timeline, even an empty one, takes precedence over
    // duration in parse().
    bool hasTimeline = false;
};

struct Candidate {
    QString kind;  // "video" or "audio"
    QString id;
    qint64 bandwidth = 0;
    QString codecs;
    QUrl base;
    Template segments;
    int adaptation = 0;
};

// The picture coding a CODECS value names ("avc1.64001f" is "avc"), empty
// when it names none.
QString codingOf(const QString& codecs)
{
    const QString first = codecs.section(QLatin1Char(','), 0, 0).trimmed().toLower().section(QLatin1Char('.'), 0, 0);
    if (first == QLatin1String("avc1") || first == QLatin1String("avc3")) return QStringLiteral("avc");
    if (first == QLatin1String("hvc1") || first == QLatin1String("hev1")) return QStringLiteral("hevc");
    return first;
}

// The prefix test serves both attributes, as "video" and "video/mp4" begin alike. Anything else
// gives an empty kind, which parse() picks for neither track.
QString kindOf(QStringView contentType, QStringView mimeType)
{
    for (QStringView v : {contentType, mimeType}) {
        if (v.startsWith(QLatin1String("video"))) return QStringLiteral("video");
        if (v.startsWith(QLatin1String("audio"))) return QStringLiteral("audio");
    }
    return {};
}

// Bounds on a manifest's numbers, far past any real one, so that what is
// reckoned from them (segment times and numbers, counts, the live edge)
// cannot overflow: timescales (ticks a second; 10 MHz is the finest in use),
// a segment's duration and a timeline's times (ticks), segment numbers.
constexpr qint64 kMaxTimescale = qint64(1) << 32;
constexpr qint64 kMaxTicks = qint64(1) << 40;
constexpr qint64 kMaxTime = qint64(1) << 53;
constexpr qint64 kMaxNumber = qint64(1) << 32;

qint64 number(QStringView text, qint64 least, qint64 most) { return std::clamp(text.toLongLong(), least, most); }

void readTemplate(QXmlStreamReader& xml, Template& t)
{
    const QXmlStreamAttributes a = xml.attributes();
    t.present = true;
    if (a.hasAttribute(QLatin1String("media"))) t.media = a.value(QLatin1String("media")).toString();
    if (a.hasAttribute(QLatin1String("initialization")))
        t.initialization = a.value(QLatin1String("initialization")).toString();
    if (a.hasAttribute(QLatin1String("timescale")))
        t.timescale = number(a.value(QLatin1String("timescale")), 1, kMaxTimescale);
    if (a.hasAttribute(QLatin1String("duration")))
        t.duration = number(a.value(QLatin1String("duration")), 0, kMaxTicks);
    if (a.hasAttribute(QLatin1String("startNumber")))
        t.startNumber = number(a.value(QLatin1String("startNumber")), 0, kMaxNumber);
}

// $Name$ and $Name%05d$ of a template.
QString expand(const QString& text, const QString& id, qint64 bandwidth, qint64 number, qint64 time)
{
    // The empty alternative matches "$$", the escape for a plain dollar sign. Group 3 is the width
    // without its leading zero: 5 in "$Number%05d$", which turns 42 into "00042".
    static const QRegularExpression field(
        QStringLiteral("\\$(RepresentationID|Bandwidth|Number|Time|)(%0?(\\d+)d)?\\$"));
    QString out;
    // The output is put together from the pieces between matches, so an inserted value is not
    // itself searched for fields.
    qsizetype from = 0;
    auto it = field.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += text.mid(from, m.capturedStart() - from);
        from = m.capturedEnd();
        const QString name = m.captured(1);
        const int width = m.captured(3).toInt();
        if (name.isEmpty())
            out += QLatin1Char('$');
        else if (name == QLatin1String("RepresentationID"))
            out += id;
        else {
            const qint64 value = name == QLatin1String("Bandwidth") ? bandwidth
                                 : name == QLatin1String("Number")  ? number
                                                                    : time;
            out += QStringLiteral("%1").arg(value, width, 10, QLatin1Char('0'));
        }
    }
    return out + text.mid(from);
}

QUrl resolve(const QUrl& base, const QString& relative)
{
    return base.resolved(QUrl(relative.trimmed(), QUrl::TolerantMode));
}

}  // namespace

// The template takes whichever of number and time it names: with id "v1",
// "$RepresentationID$/$Time$.m4s" at time 900 gives "v1/900.m4s" under base, whatever the number.
QUrl Track::segmentUrl(qint64 number, qint64 time) const
{
    return resolve(base, expand(mediaTemplate, id, bandwidth, number, time));
}

qint64 parseDurationMs(QStringView text)
{
    static const QRegularExpression form(
        QStringLiteral("^P(?:(\\d+)D)?(?:T(?:(\\d+)H)?(?:(\\d+)M)?(?:(\\d+(?:\\.\\d+)?)S)?)?$"));
    const QRegularExpressionMatch m = form.match(text.trimmed());
    if (!m.hasMatch()) return -1;
    const double ms = m.captured(1).toDouble() * 86400000.0 + m.captured(2).toDouble() * 3600000.0 +
                      m.captured(3).toDouble() * 60000.0 + m.captured(4).toDouble() * 1000.0;
    // Longer than any broadcast (and than a number of milliseconds can hold
    // exactly): not a duration this can go by.
    if (!(ms < 9.0e15)) return -1;
    return qint64(ms);
}

Manifest parse(const QByteArray& text, const QUrl& url, qint64 maxBandwidth, int maxSegments)
{
    Manifest out;
    QXmlStreamReader xml(text);
    QList<Candidate> candidates;
    QUrl mpdBase = url;
    QUrl periodBase;
    QUrl adaptationBase;
    Template adaptationTemplate;
    QString adaptationKind;
    QString adaptationCodecs;
    Candidate* current = nullptr;  // the Representation being read
    Template* currentTemplate = nullptr;
    int periods = 0;
    int adaptations = 0;
    bool root = true;
    QList<QString> open;  // element names from the root down

    const auto baseNow = [&] {
        if (current) return current->base;
        if (!adaptationBase.isEmpty()) return adaptationBase;
        if (!periodBase.isEmpty()) return periodBase;
        return mpdBase;
    };

    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::EndElement) {
            const QStringView name = xml.name();
            if (!open.isEmpty()) open.removeLast();
            if (name == QLatin1String("Representation") && current) {
                current = nullptr;
                currentTemplate = nullptr;
            } else if (name == QLatin1String("AdaptationSet")) {
                adaptationBase.clear();
                adaptationTemplate = {};
                adaptationKind.clear();
                adaptationCodecs.clear();
                currentTemplate = nullptr;
            }
            continue;
        }
        if (token != QXmlStreamReader::StartElement) continue;
        const QString name = xml.name().toString();
        const QXmlStreamAttributes a = xml.attributes();
        open.append(name);
        if (root) {
            root = false;
            if (name != QLatin1String("MPD")) {
                out.invalid = QStringLiteral("its root element is not MPD");
                return out;
            }
            out.live = a.value(QLatin1String("type")) == QLatin1String("dynamic");
            out.minimumUpdateMs = std::max<qint64>(0, parseDurationMs(a.value(QLatin1String("minimumUpdatePeriod"))));
            out.durationMs = std::max<qint64>(0, parseDurationMs(a.value(QLatin1String("mediaPresentationDuration"))));
            out.availabilityStart =
                QDateTime::fromString(a.value(QLatin1String("availabilityStartTime")).toString(), Qt::ISODateWithMs);
            continue;
        }
        if (name == QLatin1String("Period")) {
            // Only the first Period is read: a live channel has one.
            if (++periods > 1) break;
            out.periodStartMs = std::max<qint64>(0, parseDurationMs(a.value(QLatin1String("start"))));
        } else if (name == QLatin1String("BaseURL")) {
            const QUrl base = resolve(baseNow(), xml.readElementText());
            if (!open.isEmpty()) open.removeLast();  // readElementText() read its end
            out.addresses.append(base);
            const QString parent = open.isEmpty() ? QString() : open.last();
            if (parent == QLatin1String("Representation") && current)
                current->base = base;
            else if (parent == QLatin1String("AdaptationSet"))
                adaptationBase = base;
            else if (parent == QLatin1String("Period"))
                periodBase = base;
            else if (parent == QLatin1String("MPD"))
                mpdBase = base;
            continue;
        } else if (name == QLatin1String("AdaptationSet")) {
            ++adaptations;
            adaptationKind = kindOf(a.value(QLatin1String("contentType")), a.value(QLatin1String("mimeType")));
            adaptationCodecs = a.value(QLatin1String("codecs")).toString();
        } else if (name == QLatin1String("SegmentTemplate")) {
            if (current) {
                current->segments = adaptationTemplate;  // its own adds to what it inherited
                readTemplate(xml, current->segments);
                currentTemplate = &current->segments;
            } else if (open.contains(QStringLiteral("AdaptationSet"))) {
                readTemplate(xml, adaptationTemplate);
                currentTemplate = &adaptationTemplate;
            }
        } else if (name == QLatin1String("SegmentTimeline")) {
            if (currentTemplate) {
                currentTemplate->hasTimeline = true;
                currentTemplate->timeline.clear();
            }
        } else if (name == QLatin1String("S") && currentTemplate) {
            if (currentTemplate->timeline.size() >= maxSegments) continue;
            const qint64 t = a.hasAttribute(QLatin1String("t")) ? number(a.value(QLatin1String("t")), 0, kMaxTime) : -1;
            const qint64 d = number(a.value(QLatin1String("d")), 0, kMaxTicks);
            const qint64 r = std::max<qint64>(0, a.value(QLatin1String("r")).toLongLong());
            for (qint64 i = 0; i <= r && currentTemplate->timeline.size() < maxSegments; ++i)
                currentTemplate->timeline.append({i == 0 ? t : -1, d});
        } else if (name == QLatin1String("SegmentList") || name == QLatin1String("SegmentBase")) {
            out.unsupported = QStringLiteral("segments addressed by a %1, not a SegmentTemplate").arg(name);
        } else if (name == QLatin1String("Representation") && open.contains(QStringLiteral("AdaptationSet"))) {
            Candidate c;
            c.kind = adaptationKind.isEmpty() ? kindOf({}, a.value(QLatin1String("mimeType"))) : adaptationKind;
            c.id = a.value(QLatin1String("id")).toString();
            c.bandwidth = a.value(QLatin1String("bandwidth")).toLongLong();
            c.codecs = a.hasAttribute(QLatin1String("codecs")) ? a.value(QLatin1String("codecs")).toString()
                                                               : adaptationCodecs;
            c.base = baseNow();
            c.segments = adaptationTemplate;
            c.adaptation = adaptations;
            candidates.append(c);
            current = &candidates.last();
            currentTemplate = &current->segments;
        }
        // Every address a template names, for the caller's checks.
        for (const char* attribute : {"media", "initialization", "sourceURL", "index"}) {
            const QStringView value = a.value(QLatin1String(attribute));
            if (!value.isEmpty()) out.addresses.append(resolve(baseNow(), value.toString()));
        }
    }
    if (xml.hasError() && xml.error() != QXmlStreamReader::PrematureEndOfDocumentError) {
        out.invalid = xml.errorString();
        return out;
    }
    if (!out.unsupported.isEmpty()) return out;

    // The video: the highest bandwidth up to maxBandwidth, or the lowest;
    // the sound: the best of the first audio adaptation.
    const Candidate* video = nullptr;
    const Candidate* audio = nullptr;
    for (const Candidate& c : candidates) {
        if (!c.segments.present || c.segments.media.isEmpty()) continue;
        if (c.kind == QLatin1String("video")) {
            const bool fits = c.bandwidth <= maxBandwidth;
            const bool videoFits = video && video->bandwidth <= maxBandwidth;
            if (!video || (fits && (!videoFits || c.bandwidth > video->bandwidth)) ||
                (!fits && !videoFits && c.bandwidth < video->bandwidth))
                video = &c;
        } else if (c.kind == QLatin1String("audio")) {
            if (!audio || (c.adaptation == audio->adaptation && c.bandwidth > audio->bandwidth)) audio = &c;
        }
    }
    if (!video && !audio) {
        out.unsupported = QStringLiteral("no video or audio addressed by a SegmentTemplate");
        return out;
    }
    const auto track = [&](const Candidate* c, Track& t) {
        if (!c) return;
        const Template& s = c->segments;
        t.present = true;
        t.id = c->id;
        t.bandwidth = c->bandwidth;
        t.codecs = c->codecs;
        t.base = c->base;
        t.timescale = s.timescale;
        t.duration = s.duration;
        t.startNumber = s.startNumber;
        t.mediaTemplate = s.media;
        if (!s.initialization.isEmpty()) t.init = resolve(c->base, expand(s.initialization, c->id, c->bandwidth, 0, 0));
        if (s.hasTimeline) {
            qint64 time = 0;
            qint64 number = s.startNumber;
            for (const auto& [start, duration] : s.timeline) {
                if (start >= 0) time = start;
                t.segments.append({number, time, duration, t.segmentUrl(number, time), {}});
                time += duration;
                ++number;
            }
        } else if (s.duration > 0) {
            t.byClock = out.live;
            if (!out.live && out.durationMs > 0) {
                const double segments =
                    std::ceil(double(out.durationMs) * double(s.timescale) / (double(s.duration) * 1000));
                const qint64 count = qint64(std::min(double(maxSegments), segments));
                for (qint64 i = 0; i < count; ++i) {
                    const qint64 number = s.startNumber + i;
                    t.segments.append({number, i * s.duration, s.duration, t.segmentUrl(number, i * s.duration), {}});
                }
            }
        }
    };
    track(video, out.video);
    track(audio, out.audio);
    if (video) {
        QList<const Candidate*> rungs;
        for (const Candidate& c : candidates)
            if (&c != video && c.adaptation == video->adaptation && c.segments.present && !c.segments.media.isEmpty() &&
                c.bandwidth < video->bandwidth && codingOf(c.codecs) == codingOf(video->codecs))
                rungs.append(&c);
        std::stable_sort(rungs.begin(), rungs.end(),
                         [](const Candidate* a, const Candidate* b) { return a->bandwidth < b->bandwidth; });
        if (rungs.size() > kMaxRungs - 1) rungs.erase(rungs.begin() + 1, rungs.end() - (kMaxRungs - 2));
        for (const Candidate* c : rungs) track(c, out.videoLadder.emplace_back());
        out.videoLadder.append(out.video);
    }
    const auto named = [&](const Track& t) {
        if (!t.present) return;
        if (t.init.isValid()) out.addresses.append(t.init);
        for (const Segment& s : t.segments) out.addresses.append(s.url);
        if (t.byClock) out.addresses.append(t.segmentUrl(t.startNumber, 0));
    };
    for (const Track& t : std::as_const(out.videoLadder)) named(t);
    named(out.audio);
    if (out.live && !out.availabilityStart.isValid() &&
        ((out.video.present && out.video.byClock) || (out.audio.present && out.audio.byClock)))
        out.invalid = QStringLiteral("a live manifest without availabilityStartTime");
    return out;
}

}  // namespace vireon::dash
