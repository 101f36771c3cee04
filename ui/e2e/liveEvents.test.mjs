// Live transcript rows reach the page in headless Chromium through the real bridge: a row stored
// whole as "transcript:segment", a row of two voices as one "transcript:split" carrying both
// children, each with its fields in the core's order. The core side is qv_live_events_e2e_host.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS, readAddress } from './harness.mjs';

const host = process.env.QV_LIVE_EVENTS_HOST;

let core;
let address;
let browser;

before(async () => {
  assert.ok(host, 'QV_LIVE_EVENTS_HOST names the core program');
  core = spawn(host, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  address = await readAddress(core, /^Main window: (\S+)$/m, 'core');
  browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
});

after(async () => {
  await browser?.close();
  core?.stdin.end();
});

test('committed live rows arrive as transcript:segment and transcript:split', async () => {
  const page = await browser.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(String(err)));
  await page.goto(address);
  await page.waitForFunction(() => window.qelIpc !== undefined);

  const got = await page.evaluate(async () => {
    const { invoke, listen, eventsReady } = window.qelIpc;
    await eventsReady();
    const wait = (name) =>
      new Promise((resolve) => {
        const off = listen(name, (payload) => {
          off();
          resolve(payload);
        });
      });
    const segment = wait('transcript:segment');
    const split = wait('transcript:split');
    const sessionId = await invoke('get_current_session_id');
    return { sessionId, segment: await segment, split: await split };
  });

  assert.deepEqual(Object.keys(got.segment), [
    'sequence_number', 'speaker', 'speaker_index', 'audio_source', 'text',
    'start_time_seconds', 'end_time_seconds', 'confidence', 'is_final',
  ]);
  assert.deepEqual(got.segment, {
    sequence_number: 7, speaker: 'Speaker 2', speaker_index: 2, audio_source: 'system', text: 'Hello there.',
    start_time_seconds: 1.5, end_time_seconds: 2.25, confidence: 0.9, is_final: true,
  });

  const { split } = got;
  assert.deepEqual(Object.keys(split), ['session_id', 'parent_segment_id', 'parent_sequence_number', 'children']);
  assert.equal(split.session_id, got.sessionId);
  assert.equal(split.parent_sequence_number, 8);
  assert.equal(split.children.length, 2);
  for (const [i, child] of split.children.entries()) {
    assert.deepEqual(Object.keys(child), [
      'id', 'sequence_number', 'split_index', 'speaker', 'speaker_index', 'audio_source', 'text',
      'start_time_seconds', 'end_time_seconds', 'confidence', 'is_final', 'parent_segment_id', 'span_status',
      'span_boundary_source', 'span_confidence', 'span_evidence_json', 'speaker_identity_status',
    ]);
    assert.equal(child.split_index, i);
    assert.equal(child.sequence_number, 8);
    assert.equal(child.parent_segment_id, split.parent_segment_id);
    assert.equal(typeof child.span_evidence_json, 'string');
  }
  const [first, second] = split.children;
  assert.equal(first.text, 'We can ship it Friday.');
  assert.equal(first.span_status, 'clean');
  assert.equal(first.speaker_identity_status, 'assigned');
  assert.equal(second.text, 'Sounds good to me.');
  assert.equal(second.speaker_index, -1);
  // A clean span whose speaker is not known yet reads as pending identity.
  assert.equal(second.span_status, 'pending_identity');
  assert.equal(second.speaker_identity_status, 'pending');
  assert.equal(second.span_boundary_source, 'EmbeddingShift');
  assert.deepEqual(problems, []);
});
