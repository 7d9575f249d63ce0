/*
 * The usage reports page: asks /api/v1/reports/usage for the chosen period
 * and product, fills each figure's table and draws its chart (uPlot) from
 * the same rows, and offers each figure's rows as a CSV file. The tables
 * are the figures for screen readers; the charts show the same numbers.
 */
(function () {
  'use strict';

  var API = '/api/v1/reports/usage';
  var charts = {};
  var csv = {};
  var current = null;

  function $(id) { return document.getElementById(id); }

  function isoDay(d) {
    var m = d.getMonth() + 1, day = d.getDate();
    return d.getFullYear() + '-' + (m < 10 ? '0' : '') + m + '-' + (day < 10 ? '0' : '') + day;
  }
  // Local midnight of a YYYY-MM-DD, in seconds, as uPlot's time axis wants.
  function seconds(day) {
    var p = day.split('-');
    return new Date(+p[0], +p[1] - 1, +p[2]).getTime() / 1000;
  }
  function number(n) { return n === null || n === undefined ? '' : Number(n).toLocaleString('en'); }

  function periodLabel(p, step) {
    return step === 'day' || p.start === p.last ? p.start : p.start + ' \u2013 ' + p.last;
  }

  // A table body from rows of cells (text only: names are never markup).
  function fillTable(id, rows, numericFrom) {
    var body = $(id + 'Table').tBodies[0];
    while (body.firstChild) body.removeChild(body.firstChild);
    rows.forEach(function (cells) {
      var tr = document.createElement('tr');
      cells.forEach(function (c, i) {
        var td = document.createElement(i === 0 ? 'th' : 'td');
        if (i === 0) td.setAttribute('scope', 'row');
        if (i >= numericFrom) td.className = 'text-right';
        td.textContent = i >= numericFrom ? number(c) : c;
        tr.appendChild(td);
      });
      body.appendChild(tr);
    });
  }

  // A cell as CSV: quoted, and a leading = + - @ made inert for spreadsheets.
  function csvCell(v) {
    var s = v === null || v === undefined ? '' : String(v);
    if (/^[=+\-@\t\r]/.test(s)) s = "'" + s;
    return '"' + s.replace(/"/g, '""') + '"';
  }
  function download(id) {
    var f = csv[id];
    if (!f) return;
    var text = [f.header].concat(f.rows).map(function (r) { return r.map(csvCell).join(','); }).join('\r\n') + '\r\n';
    var blob = new Blob([text], { type: 'text/csv;charset=utf-8' });
    var a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = f.name + '.csv';
    document.body.appendChild(a);
    a.click();
    setTimeout(function () { URL.revokeObjectURL(a.href); a.remove(); }, 0);
  }

  function chart(id, xs, series, opts) {
    var box = $(id + 'Chart');
    if (charts[id]) { charts[id].destroy(); delete charts[id]; }
    var width = Math.max(280, box.clientWidth || 600);
    var bars = uPlot.paths && uPlot.paths.bars ? uPlot.paths.bars({ size: [0.7, 60] }) : null;
    var s = [{ label: 'Period' }].concat(series.map(function (ser) {
      var o = { label: ser.label, stroke: ser.color, width: 2, points: { show: xs.length < 60 } };
      if (ser.bars && bars) { o.paths = bars; o.fill = ser.color + '99'; o.points = { show: false }; }
      if (ser.dash) { o.dash = [6, 4]; o.points = { show: false }; }
      return o;
    }));
    var data = [xs].concat(series.map(function (ser) { return ser.values; }));
    // Half a period of room on each side, so the first and last bars show whole.
    var pad = (xs.length > 1 ? xs[xs.length - 1] - xs[xs.length - 2] : 86400) / 2;
    charts[id] = new uPlot({
      width: width,
      height: 220,
      series: s,
      scales: {
        x: { time: true, range: function (u, min, max) { return [min - pad, max + pad]; } },
        y: { range: function (u, min, max) { return [0, Math.max(1, max) * 1.1]; } } },
      axes: [{ stroke: '#495057' }, { stroke: '#495057', size: 60 }],
      legend: { live: false },
      cursor: { drag: { x: false, y: false } }
    }, data, box);
    box.setAttribute('aria-label', opts.label);
  }

  function show(r) {
    current = r;
    var step = r.step;
    var stepWord = { day: 'day', week: 'week', month: 'month' }[step];
    $('reportPeriod').textContent = r.from + ' to ' + r.to + (r.product ? ', ' + r.product : ', all products') +
      ', per ' + stepWord + '.';
    $('totalHandOuts').textContent = number(r.totals.handOuts);
    $('totalComputers').textContent = number(r.totals.computers);
    $('totalUsers').textContent = number(r.totals.users);
    $('totalPeak').textContent = number(r.totals.peakComputers) + (r.totals.peakDay !== null ? ' on ' + r.totals.peakDay : '') +
      (r.seats !== null ? ' of ' + number(r.seats) + ' seats' : '');
    $('totalDenials').textContent = number(r.totals.denials);

    var sel = $('reportProduct');
    var chosen = r.product;
    while (sel.options.length > 1) sel.remove(1);
    r.products.forEach(function (p) {
      var o = document.createElement('option');
      o.value = p; o.textContent = p;
      if (p.toLowerCase() === chosen.toLowerCase()) o.selected = true;
      sel.appendChild(o);
    });

    var ps = r.periods;
    var labels = ps.map(function (p) { return periodLabel(p, step); });
    var xs = ps.map(function (p) { return seconds(p.start); });
    var name = function (what) { return what + '-' + r.from + '-to-' + r.to + (r.product ? '-' + r.product.replace(/[^A-Za-z0-9]+/g, '_') : ''); };
    var base = function (p) { return [p.start, p.last]; };

    fillTable('handOuts', ps.map(function (p, i) { return [labels[i], p.handOuts]; }), 1);
    csv.handOuts = { name: name('hand-outs'), header: ['first day', 'last day', 'hand-outs'],
      rows: ps.map(function (p) { return base(p).concat([p.handOuts]); }) };
    chart('handOuts', xs, [{ label: 'Hand-outs', color: '#007bff', bars: true, values: ps.map(function (p) { return p.handOuts; }) }],
      { label: 'Hand-outs per ' + stepWord + ', ' + r.from + ' to ' + r.to + ': chart of the table beside it' });

    fillTable('distinct', ps.map(function (p, i) { return [labels[i], p.computers, p.users]; }), 1);
    csv.distinct = { name: name('distinct'), header: ['first day', 'last day', 'distinct computers', 'distinct users'],
      rows: ps.map(function (p) { return base(p).concat([p.computers, p.users]); }) };
    chart('distinct', xs, [
      { label: 'Computers', color: '#007bff', values: ps.map(function (p) { return p.computers; }) },
      { label: 'Users', color: '#d9480f', values: ps.map(function (p) { return p.users; }) }],
      { label: 'Distinct computers and users per ' + stepWord + ': chart of the table beside it' });

    fillTable('peak', ps.map(function (p, i) { return [labels[i], p.peakComputers, r.seats]; }), 1);
    csv.peak = { name: name('peak-computers'), header: ['first day', 'last day', 'peak distinct computers per day', 'seats'],
      rows: ps.map(function (p) { return base(p).concat([p.peakComputers, r.seats === null ? '' : r.seats]); }) };
    var peakSeries = [{ label: 'Peak computers per day', color: '#2b8a3e', values: ps.map(function (p) { return p.peakComputers; }) }];
    if (r.seats !== null) peakSeries.push({ label: 'Seats', color: '#c92a2a', dash: true, values: ps.map(function () { return r.seats; }) });
    chart('peak', xs, peakSeries, { label: 'Peak distinct computers per day' + (r.seats !== null ? ' against ' + r.seats + ' seats' : '') + ': chart of the table beside it' });

    fillTable('denials', ps.map(function (p, i) { return [labels[i], p.denials]; }), 1);
    csv.denials = { name: name('denials'), header: ['first day', 'last day', 'denials'],
      rows: ps.map(function (p) { return base(p).concat([p.denials]); }) };
    chart('denials', xs, [{ label: 'Denials', color: '#c92a2a', bars: true, values: ps.map(function (p) { return p.denials; }) }],
      { label: 'Denials per ' + stepWord + ': chart of the table beside it' });

    fillTable('topComputers', r.topComputers.map(function (t) { return [t.name, t.handOuts]; }), 1);
    csv.topComputers = { name: name('top-computers'), header: ['computer', 'hand-outs'],
      rows: r.topComputers.map(function (t) { return [t.name, t.handOuts]; }) };
    fillTable('topUsers', r.topUsers.map(function (t) { return [t.name, t.handOuts]; }), 1);
    csv.topUsers = { name: name('top-users'), header: ['OS user', 'hand-outs'],
      rows: r.topUsers.map(function (t) { return [t.name, t.handOuts]; }) };

    document.body.setAttribute('data-report', r.from + '/' + r.to + '/' + r.step + '/' + r.product);
    $('reportStatus').textContent = 'Report shown: ' + $('reportPeriod').textContent;
  }

  function load() {
    var q = new URLSearchParams();
    q.set('from', $('reportFrom').value);
    q.set('to', $('reportTo').value);
    if ($('reportProduct').value) q.set('product', $('reportProduct').value);
    if ($('reportStep').value) q.set('step', $('reportStep').value);
    var err = $('reportError');
    err.classList.add('d-none');
    document.body.setAttribute('aria-busy', 'true');
    fetch(API + '?' + q.toString(), { credentials: 'same-origin', headers: { Accept: 'application/json' } })
      .then(function (res) {
        // A session that ended is refused (401) like any caller of the API
        // without a token: sign in again.
        if (res.status === 401 ||
            (res.headers.get('Content-Type') || '').indexOf('application/json') !== 0) {
          window.location.href = '/login.html';
          return new Promise(function () {});
        }
        return res.json().then(function (body) { return { ok: res.ok, body: body }; });
      })
      .then(function (r) {
        document.body.removeAttribute('aria-busy');
        if (!r.ok) throw new Error(r.body && r.body.error ? r.body.error : 'The report could not be made.');
        show(r.body);
      })
      .catch(function (e) {
        document.body.removeAttribute('aria-busy');
        err.textContent = e.message;
        err.classList.remove('d-none');
      });
  }

  function preset(value) {
    var custom = value === 'custom';
    $('reportFrom').disabled = !custom;
    $('reportTo').disabled = !custom;
    if (custom) { $('reportFrom').focus(); return; }
    var to = new Date();
    var from = new Date(to.getFullYear(), to.getMonth(), to.getDate());
    if (value === '365') {
      from.setFullYear(from.getFullYear() - 1);
      from.setDate(from.getDate() + 1);
    } else {
      from.setDate(from.getDate() - (+value - 1));
    }
    $('reportFrom').value = isoDay(from);
    $('reportTo').value = isoDay(to);
    load();
  }

  document.addEventListener('DOMContentLoaded', function () {
    Array.prototype.forEach.call(document.querySelectorAll('input[name="preset"]'), function (input) {
      input.addEventListener('change', function () { if (input.checked) preset(input.value); });
    });
    $('reportForm').addEventListener('submit', function (e) { e.preventDefault(); load(); });
    $('reportProduct').addEventListener('change', load);
    $('reportStep').addEventListener('change', load);
    Array.prototype.forEach.call(document.querySelectorAll('.report-csv'), function (b) {
      b.addEventListener('click', function () { download(b.getAttribute('data-figure')); });
    });
    var resized = null;
    window.addEventListener('resize', function () {
      clearTimeout(resized);
      resized = setTimeout(function () { if (current) show(current); }, 200);
    });
    preset('30');
  });
})();
