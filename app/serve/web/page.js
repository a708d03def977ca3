// The pages' own script: local times, the score chart, and the live update: the ranking with its
// grid of days, the chart and the day's standings when the board changes, and on every page the
// fetch times, the failure banner and the days of the event, those to come marked and the next
// counted down; a page opened before any board builds them once one comes. Which days have
// opened is the server's word, never the browser clock's. Names and failure messages are text
// from elsewhere: they only ever reach the page as textContent, or the chart as data, never as
// markup.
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
  let latestDay = body.dataset.day ? Number(body.dataset.day) : null;
  // The calendar as /status.json last gave it: how many days, and those to come by day number,
  // in order (null until a status has been read: nothing is built from a board before).
  let days = Number(body.dataset.days) || 0;
  let toCome = null;
  // Set when the days have moved on since the page showed them: the day's standings are built
  // again even though the board is the same.
  let rebuild = false;
  let countdownTimer = null;
  let countingTo = null; // the instant counted down to, in milliseconds
  // The fetch of the board the page was rendered beside, if any.
  const renderedAt = document.getElementById('fetched')?.getAttribute('datetime') ?? null;
  // Whether the server has a board: until it has, /board.json would only answer 503.
  let haveBoard = renderedAt !== null;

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

  function element(tag, className, text) {
    const made = document.createElement(tag);
    if (className) made.className = className;
    if (text !== undefined) made.textContent = text;
    return made;
  }

  // The last day of the board's calendar that any member has, as the server draws the grid.
  function gridDaysOf(board) {
    let last = 0;
    for (const member of board.members) {
      for (const day of Object.keys(member.days || {})) {
        const number = Number(day);
        if (number > last && number <= board.days) last = number;
      }
    }
    return last;
  }

  function headerCell(text, className, title) {
    const th = element('th', className, text);
    th.scope = 'col';
    if (title) th.title = title;
    return th;
  }

  function rankedHead(days) {
    const tr = document.createElement('tr');
    tr.append(headerCell('Rank'), headerCell('Change', '', 'over the last 24 hours'),
      headerCell('Score'), headerCell('Stars'));
    for (let day = 1; day <= days; ++day) tr.append(headerCell(String(day), 'day'));
    tr.append(headerCell('Name', 'name'));
    return tr;
  }

  function section(titleId, title) {
    const made = document.createElement('section');
    made.setAttribute('aria-labelledby', titleId);
    const h2 = element('h2', '', title);
    h2.id = titleId;
    made.append(h2);
    return made;
  }

  // The ranking and the chart, as the server renders them beside a board.
  function ensureBoardSections() {
    if (document.getElementById('ranked')) return;
    const main = document.querySelector('main');
    const ranked = section('ranked-title', 'Ranking');
    const scroll = element('div', 'scroll');
    const table = element('table', 'ranked');
    table.id = 'ranked';
    table.append(document.createElement('thead'), document.createElement('tbody'));
    scroll.append(table);
    ranked.append(scroll);
    const charted = section('chart-title', 'Score over time');
    const box = element('div', 'chart');
    const canvas = document.createElement('canvas');
    canvas.id = 'chart';
    canvas.setAttribute('role', 'img');
    canvas.setAttribute('aria-label', "Each member's score over time");
    box.append(canvas);
    charted.append(box,
      element('p', 'note', 'The ten first are drawn; the legend turns the others on and off.'));
    main.prepend(ranked, charted);
  }

  // The day links and the next opening, as the server renders them beside a board: made, or
  // brought up to date with the calendar /status.json gave.
  function showDays() {
    if (toCome === null) return;
    let list = document.querySelector('nav ul.days');
    if (!list) {
      const nav = document.createElement('nav');
      nav.setAttribute('aria-label', 'Days');
      list = element('ul', 'days');
      nav.append(list);
      document.querySelector('header').append(nav);
    }
    if (list.children.length !== days) {
      const current = view === 'day' ? latestDay : null;
      const items = [];
      for (let day = 1; day <= days; ++day) {
        const link = element('a', '', String(day));
        link.href = '/day/' + day;
        if (day === current) link.setAttribute('aria-current', 'page');
        const item = document.createElement('li');
        item.append(link);
        items.push(item);
      }
      list.replaceChildren(...items);
    }
    for (const link of list.querySelectorAll('a')) {
      const later = toCome.get(Number(link.textContent));
      link.classList.toggle('not-opened', later !== undefined);
      if (later) {
        link.title = 'opens ' + later.opens_text;
      } else {
        link.removeAttribute('title');
      }
    }
    showNextOpening(list.closest('nav'));
  }

  // "Day N opens <time>, in h:mm:ss." after the day links, while a day is to come.
  function showNextOpening(nav) {
    const next = toCome.values().next().value;
    const line = document.getElementById('next-opening');
    if (!next) {
      line?.remove();
    } else if (line?.querySelector('.countdown')?.dataset.until !== next.opens_at) {
      const made = element('p', 'next-opening');
      made.id = 'next-opening';
      const time = element('time', '', next.opens_text);
      time.setAttribute('datetime', next.opens_at);
      const left = element('span', 'countdown');
      left.dataset.until = next.opens_at;
      made.append('Day ' + next.day + ' opens ', time, left, '.');
      if (line) {
        line.replaceWith(made);
      } else {
        nav.after(made);
      }
    }
    countdown();
  }

  function changeText(change) {
    if (!change) return ['', 'num change'];
    return change > 0 ? ['+' + change, 'num change up'] : [String(change), 'num change down'];
  }

  // Builds the ranked table's rows again from the board, the way the server renders them.
  function renderRanked(board) {
    const table = document.getElementById('ranked');
    if (!table) return;
    const days = gridDaysOf(board);
    if (table.querySelectorAll('thead th.day').length !== days || !table.tHead.rows.length) {
      table.tHead.replaceChildren(rankedHead(days));
    }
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
    if (answer.status === 304 || !answer.ok) return latestDay;
    const status = await answer.json();
    statusEtag = answer.headers.get('ETag');
    const next = document.getElementById('next-fetch');
    if (next && status.next_fetch_at) setTime(next, status.next_fetch_at);
    readCalendar(status);
    if (status.fetched_at === null) return latestDay;
    haveBoard = true;
    showFetched(status.fetched_at);
    showFailure(status.failure);
    showDays();
    return status.latest_day;
  }

  // The calendar of a status; the day's standings are due again when it moved on from what
  // the page shows: a day opened, or the board brought a calendar of its own.
  function readCalendar(status) {
    const shownDays = document.querySelectorAll('nav ul.days a').length;
    const shownNext = document.querySelector('#next-opening .countdown')?.dataset.until ?? null;
    const next = status.days_to_come.length ? status.days_to_come[0].opens_at : null;
    if (shownDays !== 0 && (shownDays !== status.days || shownNext !== next)) rebuild = true;
    days = status.days;
    body.dataset.days = String(days);
    toCome = new Map(status.days_to_come.map((day) => [day.day, day]));
  }

  // Seconds as the server writes them: "h:mm:ss", hours past 24 as they are, "-" before.
  function clockDuration(seconds) {
    const sign = seconds < 0 ? '-' : '';
    let left = Math.abs(seconds);
    const hours = Math.floor(left / 3600);
    left -= hours * 3600;
    const minutes = Math.floor(left / 60);
    const rest = left - minutes * 60;
    return sign + hours + ':' + String(minutes).padStart(2, '0') + ':' + String(rest).padStart(2, '0');
  }

  function elapsedText(part) {
    return part && part.elapsed !== null && part.elapsed !== undefined ? clockDuration(part.elapsed) : '';
  }

  // The standings of one day from /day/D.json, built again in place (or made, the first time),
  // as the server renders them: a day to come says when it opens, with a table only for stars
  // claimed before, and counts nobody as having missed it.
  function renderDay(dayBoard, members) {
    let shown = document.querySelector('section[aria-labelledby="day-title"]');
    if (!shown) {
      shown = section('day-title', '');
      document.querySelector('main').append(shown);
    }
    const later = toCome.get(dayBoard.day);
    const title = element('h2');
    title.id = 'day-title';
    title.append('Day ' + dayBoard.day);
    const parts = [title];
    if (later) {
      const opens = element('time', '', later.opens_text);
      opens.setAttribute('datetime', later.opens_at);
      title.append(', opens ', opens);
      const note = element('p', 'note', 'This day has not opened yet.');
      note.id = 'not-opened';
      parts.push(note);
    } else if (dayBoard.opens_at) {
      const opened = element('time', 'instant');
      setTime(opened, dayBoard.opens_at);
      title.append(', opened ', opened);
    }
    if (!later || dayBoard.members.length) {
      const table = element('table', 'standings');
      table.id = 'day-' + dayBoard.day;
      const head = document.createElement('tr');
      head.append(headerCell('Pos'), headerCell('Part 1'), headerCell('Part 2'),
        headerCell('Delta'), headerCell('Points'), headerCell('Name', 'name'));
      const thead = document.createElement('thead');
      thead.append(head);
      const rows = document.createElement('tbody');
      for (const entry of dayBoard.members) {
        const tr = document.createElement('tr');
        tr.dataset.key = entry.key;
        tr.append(cell(String(entry.position), 'num'), cell(elapsedText(entry.part1), 'num'),
          cell(elapsedText(entry.part2), 'num'),
          cell(entry.delta === null || entry.delta === undefined ? '' : clockDuration(entry.delta), 'num'),
          cell(String(entry.points), 'num'), cell(displayName(entry), 'name'));
        rows.append(tr);
      }
      table.append(thead, rows);
      const scroll = element('div', 'scroll');
      scroll.append(table);
      parts.push(scroll);
    }
    if (!later) {
      const absent = members - dayBoard.members.length;
      const note = element('p', 'note',
        absent + (absent === 1 ? ' member has' : ' members have') + ' no star this day.');
      note.id = 'day-absent';
      parts.push(note);
    }
    shown.replaceChildren(...parts);
  }

  async function refreshDay(members) {
    if (latestDay === null) return;
    const answer = await fetch('/day/' + latestDay + '.json', { cache: 'no-store' });
    if (!answer.ok) return;
    renderDay(await answer.json(), members);
  }

  async function refresh() {
    const headers = etag && !rebuild ? { 'If-None-Match': etag } : {};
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
    if (first) baseline = starsOf(board);
    // A page rendered beside this very board, with the days it shows, has nothing to change.
    if (first && !rebuild && renderedAt !== null && board.fetched_at === renderedAt) return;
    rebuild = false;
    document.querySelector('main p.empty')?.remove();
    showDays();
    if (view === 'board') {
      ensureBoardSections();
      renderRanked(board);
      await drawChart();
    }
    await refreshDay(board.members.length);
    if (board.fetched_at) showFetched(board.fetched_at);
    body.dataset.updated = board.fetched_at || '';
  }

  // One round asks for the status, whose day the board page follows, then for the board.
  async function round() {
    const day = await refreshStatus().catch(() => null);
    if (view === 'board' && day !== null && day !== undefined && day !== latestDay) {
      latestDay = day;
      rebuild = true; // the day shown moves on: build it again
    }
    if (haveBoard && toCome !== null) await refresh().catch(() => {});
  }

  // The time left until the next day opens, each second. Once it has come, the status is asked
  // for a little after, so that the server's word on the new day shows; a page that opens
  // already past it (a clock ahead of the server's) says "now" and asks nothing more, so no
  // clock can make it ask over and over.
  function countdown() {
    const left = document.querySelector('#next-opening .countdown');
    const until = left ? new Date(left.dataset.until).getTime() : NaN;
    if (until === countingTo) return;
    clearInterval(countdownTimer);
    countdownTimer = null;
    countingTo = until;
    if (Number.isNaN(until)) return;
    // Whether there is time left, shown as h:mm:ss.
    const tick = () => {
      const seconds = Math.ceil((until - Date.now()) / 1000);
      left.textContent = seconds > 0 ? ', in ' + clockDuration(seconds) : ', now';
      return seconds > 0;
    };
    if (!tick()) return;
    countdownTimer = setInterval(() => {
      if (tick()) return;
      clearInterval(countdownTimer);
      countdownTimer = null;
      setTimeout(() => round().catch(() => {}), 5000);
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
