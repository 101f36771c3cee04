import { describe, expect, it } from 'vitest';
import type { FinalTranscriptState } from '../ipc-types';
import { finalTranscript } from '../testing/meetings';
import { estimateText, finalFromCore, finalNotice, lagNotice, nextFinal, noLag, unsavedNotice, withLag, type FinalState } from './health';

describe('live lag notice', () => {
  // A slow machine's loop reports once per decode, 25 s apart or more: the notice holds between
  // reports and goes only when the core says the lane is back under 12 s.
  it('says captions are behind until the core reports the lane back', () => {
    const s = withLag(noLag, 14.4);
    expect(lagNotice(s)).toBe(
      'Live captions are 14 s behind: this computer transcribes slower than people speak. The full transcript is made after the meeting.',
    );
    expect(lagNotice(withLag(s, 11.9))).toBeNull();
    expect(lagNotice(noLag)).toBeNull();
  });

  it('keeps saying that captions were skipped once the lag reached the skip, and holds while behind', () => {
    let s = withLag(noLag, 29.9);
    expect(s.skipped).toBe(false);
    s = withLag(s, 30);
    const behindAndSkipped =
      'Live captions are 30 s behind and some were skipped: this computer transcribes slower than people speak. The full transcript is made after the meeting.';
    expect(lagNotice(s)).toBe(behindAndSkipped);
    s = withLag(s, 12);
    expect(s.skipped).toBe(true);
    expect(lagNotice(s)).toMatch(/^Live captions are 12 s behind and some were skipped/);
    s = withLag(s, 4);
    expect(lagNotice(s)).toBe(
      'Some live captions were skipped: this computer transcribed slower than people spoke. The full transcript is made after the meeting.',
    );
  });

  // Each lane is behind on its own: the microphone back under 12 s does not clear a system lane
  // that gets no decode, and the figure is the lane furthest behind.
  it('holds the notice while any lane is behind and shows the one furthest behind', () => {
    let s = withLag(noLag, 40, 'system', false);
    s = withLag(s, 14, 'microphone', false);
    expect(lagNotice(s)).toMatch(/^Live captions are 40 s behind: /);
    s = withLag(s, 2, 'microphone', false);
    expect(lagNotice(s)).toMatch(/^Live captions are 40 s behind: /);
    s = withLag(s, 3, 'system', false);
    expect(lagNotice(s)).toBeNull();
  });

  // Audio that waits 30 s or more was not skipped unless the core says so.
  it('says captions were skipped only when the core says the lane skipped', () => {
    expect(lagNotice(withLag(noLag, 45, 'system', false))).toMatch(/^Live captions are 45 s behind: /);
    expect(lagNotice(withLag(noLag, 13, 'microphone', true))).toMatch(/^Live captions are 13 s behind and some were skipped/);
  });
});

describe('after-meeting decode', () => {
  const progress = (decoded: number, audio: number, remaining: number | null, stage = 'whole') => ({
    session_id: 's1',
    stage,
    decoded_seconds: decoded,
    audio_seconds: audio,
    remaining_seconds: remaining,
  });
  const none: FinalState = { kind: 'none' };
  const progress0 = (): FinalState => nextFinal(none, 'transcript:full_decode_progress', progress(60, 180, 300));

  it('shows the share decoded and the time left, then the slices and the microphone decoded again, then the speakers, then nothing', () => {
    let s = nextFinal(none, 'transcript:full_decode_progress', progress(0, 600, null));
    expect(finalNotice(s)).toBe('Making the full transcript: 0% of the recording decoded.');
    s = nextFinal(s, 'transcript:full_decode_progress', progress(270, 600, 610));
    expect(finalNotice(s)).toBe('Making the full transcript: 45% of the recording decoded — about 10 min left.');
    // The whole recording is decoded, but not its slices: the speakers are not being assigned yet.
    s = nextFinal(s, 'transcript:full_decode_progress', progress(600, 600, 130, 'slices'));
    expect(finalNotice(s)).toBe(
      'Making the full transcript: the recording is decoded; going over its end and its pauses again — about 2 min left.',
    );
    s = nextFinal(s, 'transcript:full_decode_progress', progress(600, 600, 0, 'slices'));
    expect(finalNotice(s)).toBe(
      'Making the full transcript: the recording is decoded; going over its end and its pauses again — under a minute left.',
    );
    // Then the microphone's recording where the live captions missed the user.
    s = nextFinal(s, 'transcript:full_decode_progress', progress(600, 600, 95, 'microphone'));
    expect(finalNotice(s)).toBe(
      'Making the full transcript: the recording is decoded; going over what your microphone heard that the live captions missed — about 2 min left.',
    );
    s = nextFinal(s, 'transcript:full_decode_progress', progress(600, 600, null, 'labeling'));
    expect(finalNotice(s)).toBe('Making the full transcript: the recording is decoded; assigning speakers.');
    s = nextFinal(s, 'transcript:relabeled', { session_id: 's1' });
    expect(finalNotice(s)).toBeNull();
    // A late report of the supervisor changes nothing once the labels are there.
    expect(nextFinal(s, 'transcript:diarization_incomplete', { reason: 'final_repass_hard_timeout' })).toEqual({ kind: 'done' });
  });

  it('tells a failure from a pass that is only slow, and shows progress that comes after all', () => {
    const failed = nextFinal(none, 'transcript:diarization_incomplete', { reason: 'final_repass_failed' });
    expect(finalNotice(failed)).toBe('The full transcript could not be finished; the live transcript is kept.');
    const slow = nextFinal(none, 'transcript:diarization_incomplete', { reason: 'final_repass_hard_timeout' });
    expect(finalNotice(slow)).toBe(
      'The full transcript is taking longer than expected; the live transcript is kept until it is done.',
    );
    expect(finalNotice(nextFinal(slow, 'transcript:full_decode_progress', progress(300, 600, 900)))).toBe(
      'Making the full transcript: 50% of the recording decoded — about 15 min left.',
    );
  });

  it('speaks from the meeting\'s end on: waiting its turn, getting the recording ready, then decoding', () => {
    let s = nextFinal(none, 'transcript:full_decode_progress', progress(0, 0, null, 'queued'));
    expect(finalNotice(s)).toBe("Making the full transcript: it starts once another meeting's is done.");
    s = nextFinal(s, 'transcript:full_decode_progress', progress(0, 0, null, 'preparing'));
    expect(finalNotice(s)).toBe('Making the full transcript: getting the recording ready.');
    s = nextFinal(s, 'transcript:full_decode_progress', progress(0, 180, null));
    expect(finalNotice(s)).toBe('Making the full transcript: 0% of the recording decoded.');
  });

  it('says a quit leaves the transcript to the next start, not that it could not be finished', () => {
    const quit = nextFinal(progress0(), 'transcript:diarization_incomplete', { reason: 'final_repass_interrupted' });
    expect(finalNotice(quit)).toBe(
      'The full transcript will be finished the next time Qel starts; the live transcript is kept until then.',
    );
  });

  it('words what the core says of a stored meeting', () => {
    const answer = finalTranscript;
    const cases: [FinalTranscriptState | null, string | null][] = [
      [null, null],
      [answer('none'), null],
      [answer('done'), null],
      [answer('recording'), null],
      [answer('waiting', { ahead: 1 }), "Making the full transcript: it starts once another meeting's is done."],
      [answer('running'), 'Making the full transcript: getting the recording ready.'],
      [
        answer('running', { stage: 'whole', decoded_seconds: 90, audio_seconds: 180, remaining_seconds: 400 }),
        'Making the full transcript: 50% of the recording decoded — about 7 min left.',
      ],
      [answer('owed'), 'The full transcript is not finished yet; it is finished the next time Qel starts.'],
      [
        answer('stopped'),
        'Making the full transcript was cut short three times, so Qel does not start it again by itself; the live transcript is kept.',
      ],
      [answer('failed'), 'The full transcript could not be finished; the live transcript is kept.'],
      [
        answer('labels_waiting'),
        'The full transcript is finished; its speakers are named once a speaker model is installed.',
      ],
    ];
    for (const [given, words] of cases) expect(finalNotice(finalFromCore(given)), JSON.stringify(given)).toBe(words);
  });

  it('words a duration as a person would', () => {
    expect(estimateText(20)).toBe('under a minute');
    expect(estimateText(90)).toBe('about 2 min');
    expect(estimateText(3600)).toBe('about 1 h');
    expect(estimateText(5460)).toBe('about 1 h 31 min');
  });
});

describe('audio the disk could not take', () => {
  it.each([
    [null, null],
    [undefined, null],
    [0, null],
    [0.4, "Under a second of this meeting's recording could not be saved (the disk was full or read-only); the transcript has silence there."],
    [20.2, "20 s of this meeting's recording could not be saved (the disk was full or read-only); the transcript has silence there."],
    [600, "10 min of this meeting's recording could not be saved (the disk was full or read-only); the transcript has silence there."],
  ])('words %s s as %s', (seconds, want) => {
    expect(unsavedNotice(seconds)).toBe(want);
  });
});
