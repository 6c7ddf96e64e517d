// The sign-in page served by the local sign-in server.
//
// The vendor's SDK and sign-in widget are pinned to exact versions. They carry no integrity
// attribute yet: the hashes must be computed from the published files when the page is released.

#include "account/browser_sign_in.hpp"

namespace zembra {

// Provides the whole browser side of a sign-in as one text: markup, styles and a script that runs
// from top to bottom as the page loads. The script checks the configuration, initialises Firebase
// and starts the FirebaseUI widget; an exception in those steps lands in one catch that fills the
// error box. After a successful sign-in the widget's callback passes the user to sendCredentials,
// which obtains an ID token and posts it with the state to /callback. The loader, the widget
// container, the message line and the error box are the shared display, shown and hidden as the
// sign-in moves on.
const std::string_view HTML_TEMPLATE = R"HTML(
<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <meta name="viewport" content="width=device-width, initial-scale=1.0">
  <title>Firebase Login</title>
  <script src="{script_cdn_placeholder}/firebasejs/9.6.10/firebase-app-compat.js" crossorigin="anonymous"></script>
  <script src="{script_cdn_placeholder}/firebasejs/9.6.10/firebase-auth-compat.js" crossorigin="anonymous"></script>
  <script src="{script_cdn_placeholder}/firebasejs/ui/6.0.1/firebase-ui-auth.js" crossorigin="anonymous"></script>
  <link type="text/css" rel="stylesheet" href="{script_cdn_placeholder}/firebasejs/ui/6.0.1/firebase-ui-auth.css" crossorigin="anonymous" />
  <style>
    body {
      font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
      display: flex;
      flex-direction: column;
      align-items: center;
      justify-content: center;
      min-height: 90vh;
      margin: 0;
      background-color: #f7f7f7;
    }
    #firebaseui-auth-container {
      background: white;
      padding: 25px 40px;
      border-radius: 8px;
      box-shadow: 0 4px 12px rgba(0,0,0,0.1);
      min-width: 320px;
    }
    #message {
      text-align: center;
      margin-top: 25px;
      font-weight: 500;
      color: #333;
    }
    #error-message {
      text-align: center;
      font-weight: bold;
      color: #d9534f;
      border: 1px solid #d9534f;
      background-color: #f2dede;
      padding: 10px;
      border-radius: 4px;
      margin-top: 20px;
      max-width: 400px;
      word-wrap: break-word;
      display: none;
    }
    .loader {
      border: 4px solid #f3f3f3;
      border-top: 4px solid #3498db;
      border-radius: 50%;
      width: 30px;
      height: 30px;
      animation: spin 1s linear infinite;
      margin: 20px auto;
    }
    @keyframes spin {
      0% { transform: rotate(0deg); }
      100% { transform: rotate(360deg); }
    }
    .firebaseui-idp-button, .firebaseui-idp-text {
      background-color: #3c4043 !important;
      color: white !important;
    }
    .firebaseui-idp-list > .firebaseui-list-item:not(:last-child) .firebaseui-idp-button {
      margin-bottom: 8px;
    }
    .firebaseui-idp-button:hover {
      background-color: #0000cc !important;
    }
  </style>
</head>
<body>
  <h1>Please Sign In</h1>
  <div id="loader" class="loader"></div>
  <div id="firebaseui-auth-container" style="display: none;"></div>
  <div id="message"></div>
  <div id="error-message"></div>

  <script>
    const firebaseConfig = {cloud_settings_placeholder};
    const signInState = "{sign_in_state_placeholder}";

    const loader = document.getElementById('loader');
    const container = document.getElementById('firebaseui-auth-container');
    const messageArea = document.getElementById('message');
    const errorBox = document.getElementById('error-message');

    function showError(text) {
      console.error("Auth Error:", text);
      errorBox.textContent = text;
      errorBox.style.display = 'block';
      loader.style.display = 'none';
      container.style.display = 'none';
    }

    function configIsUsable(config) {
      if (!config || !config.apiKey) return false;
      return config.apiKey.indexOf('YOUR_API_KEY') === -1 &&
             config.apiKey.indexOf('TEST_KEY_REPLACE_ME') === -1;
    }

    async function sendCredentials(user) {
      let idToken;
      try {
        idToken = await user.getIdToken(true);
      } catch (error) {
        loader.style.display = 'none';
        showError("Error getting ID token: " + error);
        return;
      }
      const credentials = {
        user_id: user.uid,
        email: user.email,
        id_token: idToken,
        refresh_token: user.refreshToken || null,
        state: signInState
      };
      try {
        const response = await fetch('/callback', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify(credentials)
        });
        if (response.ok) {
          loader.style.display = 'none';
          console.log("Credentials sent to the application.");
          messageArea.textContent = "Login successful! You can close this window.";
          setTimeout(function () { window.close(); }, 1000);
        } else {
          loader.style.display = 'none';
          const text = await response.text();
          showError("Login OK, but failed to send data to application (Status: " + response.status + " " +
                    response.statusText + "). Response: " + text + ". Please check the console app.");
        }
      } catch (error) {
        loader.style.display = 'none';
        showError("Login OK, but network error sending data to application: " + error +
                  ". Please check the console app.");
      }
    }

    const signInFailureTexts = {
      "firebaseui/anonymous-upgrade-merge-conflict": "Merge conflict. Please try signing in again.",
      "firebaseui/auth-domain-config-required": "Configuration error: authDomain is required.",
      "firebaseui/operation-not-allowed": "Sign-in method not enabled in Firebase console.",
      "auth/operation-not-allowed": "Sign-in method not enabled in Firebase console.",
      "auth/unauthorized-domain": "Domain not authorized. Ensure 'localhost' is in Firebase Auth authorized domains.",
      "auth/email-already-in-use": "This email address is already in use by another account.",
      "auth/weak-password": "The password is too weak."
    };

    function onSignInFailure(error) {
      let text = "Sign-in error: " + error.message + " (Code: " + error.code + ")";
      if (error.code === "auth/popup-closed-by-user") {
        messageArea.textContent = "Sign-in cancelled.";
        return Promise.resolve();
      }
      if (error.code === "auth/cancelled-popup-request") {
        return Promise.resolve();
      }
      const tokenResponse = error.customData && error.customData._tokenResponse;
      const redirectMismatch = error.code === "auth/redirect-uri-mismatch" ||
        (tokenResponse && JSON.stringify(tokenResponse).indexOf("redirect_uri_mismatch") !== -1);
      if (redirectMismatch) {
        text = "Redirect URI Mismatch. Check OAuth provider console settings for your Firebase auth domain (`" +
               firebaseConfig.authDomain + "`).";
      } else if (signInFailureTexts[error.code]) {
        text = signInFailureTexts[error.code];
      }
      showError(text);
      return Promise.resolve();
    }

    try {
      if (!configIsUsable(firebaseConfig)) {
        throw new Error("Firebase configuration is missing or incomplete. Check application setup.");
      }
      firebase.initializeApp(firebaseConfig);
      console.log("Firebase App Initialized");

      const uiConfig = {
        signInSuccessUrl: null,
        signInFlow: 'popup',
        signInOptions: [
          firebase.auth.GithubAuthProvider.PROVIDER_ID,
          firebase.auth.GoogleAuthProvider.PROVIDER_ID,
          'microsoft.com'
        ],
        credentialHelper: firebaseui.auth.CredentialHelper.GOOGLE_YOLO,
        callbacks: {
          uiShown: function () {
            loader.style.display = 'none';
            container.style.display = 'block';
            console.log("FirebaseUI shown");
          },
          signInSuccessWithAuthResult: function (authResult) {
            console.log("Sign-in successful:", authResult);
            messageArea.textContent = "Login successful! Processing...";
            container.style.display = 'none';
            loader.style.display = 'block';
            sendCredentials(authResult.user);
            return false;
          },
          signInFailure: onSignInFailure
        }
      };

      const ui = new firebaseui.auth.AuthUI(firebase.auth());
      ui.start('#firebaseui-auth-container', uiConfig);
      console.log("FirebaseUI Started or already pending");
    } catch (error) {
      showError((error && error.message) || "An unexpected error occurred during setup.");
    }
  </script>
</body>
</html>
)HTML";

}  // namespace zembra
