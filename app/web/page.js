// The pages' own script: local times, the score chart, the live update (the board and, on
// every page, the fetch times and the failure banner), and the countdown to the next day. Names and failure messages are text from
// elsewhere: they only ever reach the page as textContent, or the chart as data, never as markup.
'use strict';

(function () {
  const body = document.body;
  const view = body.dataset.view;
  const refreshSeconds = Number(body.dataset.refresh) || 60;
  const chartShown = 10;

  let etag = null;
  let statusEtag = null;
  let baseline = null; // "key/day/part" of every star when the page was opened
  let chart = null;

  function localTime(text) {
    const when = new Date(text);
    if (Number.isNaN(when.getTime())) return text;
    return when.toLocaleString(undefined, {
      month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit',
    });
  }

  function showLocalTimes(root) {
    for (const element of root.querySelectorAll('time.instant')) {
      element.textContent = localTime(element.getAttribute('datetime'));
    }
  }

  function displayName(member) {
    if (member.name === null || member.name === undefined || member.name === '') {
      return '(anonymous user #' + member.id + ')';
    }
    // Control characters would show as nothing, or move text about.
    return String(member.name).replace(/[\u0000-\u001f\u007f-\u009f]/g, '\ufffd');
  }

  function starsOf(board) {
    const stars = new Set();
    for (const member of board.members) {
      for (const [day, parts] of Object.entries(member.days || {})) {
        for (const part of Object.keys(parts)) stars.add(member.key + '/' + day + '/' + part);
      }
    }
    return stars;
  }

  function cell(text, className) {
    const td = document.createElement('td');
    td.className = className;
    td.textContent = text;
    return td;
  }

  function gridDays(table) {
    return table.querySelectorAll('thead th.day').length;
  }

  function changeText(change) {
    if (!change) return ['', 'num change'];
    return change > 0 ? ['+' + change, 'num change up'] : [String(change), 'num change down'];
  }

  // Builds the ranked table's rows again from the board, the way the server renders them.
  function renderRanked(board) {
    const table = document.getElementById('ranked');
    if (!table) return;
    const days = gridDays(table);
    const rows = document.createDocumentFragment();
    for (const member of board.members) {
      const tr = document.createElement('tr');
      tr.dataset.key = member.key;
      tr.append(cell(String(member.rank), 'num'));
      const [text, className] = changeText(member.rank_change);
      tr.append(cell(text, className));
      const score = cell(String(member.local_score), 'num');
      if (member.local_score_computed !== undefined &&
          member.local_score_computed !== member.local_score) {
        const mark = document.createElement('span');
        mark.className = 'differs';
        mark.title = 'computed: ' + member.local_score_computed;
        mark.textContent = '*';
        score.append(mark);
      }
      tr.append(score);
      tr.append(cell(String(member.stars), 'num'));
      for (let day = 1; day <= days; ++day) {
        const parts = (member.days || {})[String(day)] || {};
        const count = ('1' in parts ? 1 : 0) + ('2' in parts ? 1 : 0);
        let look = count === 2 ? 'both' : count === 1 ? 'one' : 'none';
        for (const part of Object.keys(parts)) {
          if (!baseline.has(member.key + '/' + day + '/' + part)) look += ' new';
        }
        tr.append(cell(count === 2 ? '*' : count === 1 ? '+' : '.', 'cell ' + look));
      }
      tr.append(cell(displayName(member), 'name'));
      rows.append(tr);
    }
    table.tBodies[0].replaceChildren(rows);
  }

  function colour(index, count) {
    const hue = Math.round((index * 360) / Math.max(count, 1) + index * 37) % 360;
    return 'hsl(' + hue + ', 70%, 50%)';
  }

  async function drawChart() {
    const canvas = document.getElementById('chart');
    if (!canvas || typeof Chart === 'undefined') return;
    const answer = await fetch('/timeline.json', { cache: 'no-store' });
    if (!answer.ok) return;
    const timeline = await answer.json();
    const datasets = timeline.members.map((member, index) => ({
      label: displayName(member),
      data: member.points,
      hidden: index >= chartShown,
      stepped: 'before',
      borderColor: colour(index, timeline.members.length),
      backgroundColor: colour(index, timeline.members.length),
      borderWidth: 2,
      pointRadius: 0,
    }));
    if (chart) {
      const hidden = new Map(chart.data.datasets.map((set, i) => [set.label, !chart.isDatasetVisible(i)]));
      for (const set of datasets) if (hidden.has(set.label)) set.hidden = hidden.get(set.label);
      chart.data.datasets = datasets;
      chart.update();
      return;
    }
    chart = new Chart(canvas, {
      type: 'line',
      data: { datasets },
      options: {
        animation: false,
        parsing: false,
        normalized: true,
        maintainAspectRatio: false,
        interaction: { mode: 'nearest', intersect: false },
        scales: {
          x: {
            type: 'linear',
            ticks: { callback: (value) => localTime(value), maxRotation: 0, autoSkipPadding: 24 },
          },
          y: { beginAtZero: true, title: { display: true, text: 'score' } },
        },
        plugins: {
          legend: { position: 'bottom' },
          tooltip: { callbacks: { title: (items) => items.length ? localTime(items[0].parsed.x) : '' } },
        },
      },
    });
  }

  function setTime(element, text) {
    element.setAttribute('datetime', text);
    element.textContent = localTime(text);
  }

  // "Fetched <time>;" comes before "next fetch allowed"; it is missing until a first board.
  function showFetched(text) {
    let fetched = document.getElementById('fetched');
    if (!fetched) {
      const line = document.querySelector('header p.status');
      if (!line) return;
      fetched = document.createElement('time');
      fetched.className = 'instant';
      fetched.id = 'fetched';
      line.prepend('Fetched ', fetched, ';\n');
    }
    setTime(fetched, text);
  }

  // Shown as the server renders it: only beside a board; before one, the page says why instead.
  function showFailure(message) {
    let banner = document.getElementById('banner');
    if (message === null) {
      if (banner) banner.remove();
      return;
    }
    if (!banner) {
      const line = document.querySelector('header p.status');
      if (!line) return;
      banner = document.createElement('p');
      banner.className = 'banner';
      banner.id = 'banner';
      banner.setAttribute('role', 'alert');
      line.after(banner);
    }
    banner.textContent = 'could not refresh: ' + message;
  }

  async function refreshStatus() {
    const headers = statusEtag ? { 'If-None-Match': statusEtag } : {};
    let answer;
    try {
      answer = await fetch('/status.json', { cache: 'no-store', headers });
    } catch (_) {
      return;
    }
    if (answer.status === 304 || !answer.ok) return;
    const status = await answer.json();
    statusEtag = answer.headers.get('ETag');
    const next = document.getElementById('next-fetch');
    if (next && status.next_fetch_at) setTime(next, status.next_fetch_at);
    if (status.fetched_at === null) return;
    showFetched(status.fetched_at);
    showFailure(status.failure);
  }

  async function refresh() {
    const headers = etag ? { 'If-None-Match': etag } : {};
    let answer;
    try {
      answer = await fetch('/board.json', { cache: 'no-store', headers });
    } catch (_) {
      return; // the server is away for a moment; the next round tries again
    }
    if (answer.status === 304 || !answer.ok) return;
    const board = await answer.json();
    const first = etag === null;
    etag = answer.headers.get('ETag');
    if (first) {
      baseline = starsOf(board);
      return;
    }
    renderRanked(board);
    if (board.fetched_at) showFetched(board.fetched_at);
    body.dataset.updated = board.fetched_at || '';
    await drawChart();
  }

  // One round asks for both: the day pages need only the status.
  async function round() {
    if (view === 'board') await refresh().catch(() => {});
    await refreshStatus().catch(() => {});
  }

  // The time left until the next day opens, each second. Once it has come the page loads again,
  // a little after, so that the server's pages of the new day show; a page that opens already
  // past it (a clock ahead of the server's) says "now" and is not loaded again, so no clock can
  // make it reload over and over.
  function countdown() {
    const left = document.querySelector('#next-opening .countdown');
    if (!left) return;
    const until = new Date(left.dataset.until).getTime();
    if (Number.isNaN(until)) return;
    // Whether there is time left, shown as h:mm:ss.
    const tick = () => {
      const seconds = Math.ceil((until - Date.now()) / 1000);
      if (seconds <= 0) {
        left.textContent = ', now';
        return false;
      }
      const minutes = Math.floor(seconds / 60) % 60;
      const rest = seconds % 60;
      left.textContent = ', in ' + Math.floor(seconds / 3600) + ':' +
        String(minutes).padStart(2, '0') + ':' + String(rest).padStart(2, '0');
      return true;
    };
    if (!tick()) return;
    const timer = setInterval(() => {
      if (tick()) return;
      clearInterval(timer);
      setTimeout(() => window.location.reload(), 5000);
    }, 1000);
  }

  showLocalTimes(document);
  countdown();
  if (view === 'board') drawChart().catch(() => {});
  round().finally(() => {
    body.dataset.live = 'on';
    setInterval(round, refreshSeconds * 1000);
  });
})();
