/*
 * What every page behind the sign-in does in the browser: show the message a
 * save, delete or password change left for it, mark and focus the field a
 * refused form names, and the forms' own checks (the server checks again).
 */
(function () {
  'use strict';

  // The texts of the message cookie's codes; "{}" is the subject.
  var TEXTS = {
    'password-wrong': ['danger', 'The current password is wrong. Your password was not changed.'],
    'password-changed': ['success', 'Your password was changed.'],
    'password-set': ['success', 'The password of {} was changed.'],
    'license-saved': ['success', 'The license {} was saved.'],
    'license-deleted': ['success', 'The license was deleted.'],
    'computer-saved': ['success', 'The computer {} was saved.'],
    'computer-deleted': ['success', 'The computer was deleted.'],
    'user-saved': ['success', 'The user {} was saved.'],
    'user-deleted': ['success', 'The user was deleted.'],
    'seat-released': ['success', 'The seat of {} was released.'],
    'seat-not-held': ['danger', 'The computer {} holds no seat of this license.']
  };

  function takeMessage() {
    var m = document.cookie.match(/(?:^|;\s*)LS_Message=([^;]*)/);
    if (!m) return null;
    // Shown once: removed at once, whatever it says.
    document.cookie = 'LS_Message=; Path=/; Max-Age=0; SameSite=Strict';
    var value;
    try {
      value = decodeURIComponent(m[1]);
    } catch (e) {
      return null;
    }
    var colon = value.indexOf(':');
    return colon < 0 ? { code: value, subject: '' }
      : { code: value.slice(0, colon), subject: value.slice(colon + 1) };
  }

  function showMessage() {
    var box = document.getElementById('pageMessage');
    var msg = takeMessage();
    if (!box || !msg || !TEXTS[msg.code]) return;
    var kind = TEXTS[msg.code][0];
    var text = TEXTS[msg.code][1];
    var subject = msg.subject ? '\u201c' + msg.subject + '\u201d' : '';
    box.className = 'alert alert-' + kind;
    // As text: a name someone typed is never taken for markup.
    box.textContent = text.replace(' {}', subject ? ' ' + subject : '').replace('{}', subject);
    if (kind === 'danger') box.setAttribute('role', 'alert');
  }

  // A refused form: the field its reason names is marked and focused.
  function markRefusal() {
    var box = document.getElementById('formMessage');
    if (!box || box.hidden) return;
    var field = box.getAttribute('data-field') && document.getElementsByName(box.getAttribute('data-field'))[0];
    if (field) {
      field.setAttribute('aria-invalid', 'true');
      field.classList.add('is-invalid');
      var described = (field.getAttribute('aria-describedby') || '').split(' ').filter(Boolean);
      described.unshift('formMessage');
      field.setAttribute('aria-describedby', described.join(' '));
      field.focus();
    } else {
      box.focus();
    }
  }

  // Valid To may not lie before Valid From (both as the server's local time).
  function licenseChecks(form) {
    var from = form.elements.VALID_FROM;
    var to = form.elements.VALID_TO;
    if (!from || !to) return;
    // datetime-local values are ISO text, seconds left out when zero.
    function norm(v) { return v.length === 16 ? v + ':00' : v; }
    function check() {
      var before = from.value && to.value && norm(to.value) < norm(from.value);
      to.setCustomValidity(before ? 'Valid To is before Valid From.' : '');
    }
    from.addEventListener('input', check);
    to.addEventListener('input', check);
    check();
  }

  // A new user needs a password; an existing one keeps theirs (the password
  // pages change it), so the field is left out of that form.
  function userChecks(form) {
    var id = form.elements.USER_ID;
    var pw = form.elements.USER_PASSWORD;
    if (!id || !pw) return;
    if (id.value === '-1') {
      pw.required = true;
    } else {
      var row = document.getElementById('passwordRow');
      if (row) row.hidden = true;
      var link = document.getElementById('changePasswordLink');
      if (link) link.href = 'changepassword.html?id=' + encodeURIComponent(id.value);
    }
  }

  // The Change Password page of an address that names no user cannot save.
  function passwordPageChecks() {
    if (!document.getElementById('noSuchUser')) return;
    var save = document.getElementById('save');
    var pw = document.getElementById('password');
    if (save) save.disabled = true;
    if (pw) pw.disabled = true;
  }

  function start() {
    showMessage();
    var forms = document.forms;
    for (var i = 0; i < forms.length; i++) {
      var action = forms[i].getAttribute('action') || '';
      if (action === 'license_save.html') licenseChecks(forms[i]);
      if (action === 'user_save.html') userChecks(forms[i]);
    }
    passwordPageChecks();
    markRefusal();
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
